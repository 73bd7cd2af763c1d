#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/threshold/cmp/dealer.h"
#include "link/link.h"

// plyth-dealer keygen: one party's side of the key-generation ceremony. Each of the n parties
// runs it on its own machine against the others; each ends with its own share only, and no
// machine ever holds the whole key.
namespace dealer {

struct KeygenOptions {
    int Index = -1;
    int Threshold = 0;
    int Parties = 0;
    std::vector<std::string> Endpoints;    // every party's "host:port", in index order
    std::vector<std::string> TLSKeyFiles;  // every party's TLS public key, in index order
    std::string TLSKey;                    // this party's TLS private key (PEM)
    std::string Listen;                    // empty: this party's endpoint
    std::string OutDir;
    std::chrono::seconds Timeout{600};
    // Test only: primes from a file of hex lines (this party takes lines 2·index and
    // 2·index + 1), accepted only beside -insecure-test.
    std::string PrimesFile;
    bool InsecureTest = false;
};

// Parses -index, -t, -n, -endpoints (comma-separated), -tls-keys (comma-separated files of
// DER SubjectPublicKeyInfo or PEM public keys), -tls-key, -listen, -out, -timeout (seconds),
// -primes and -insecure-test (no value).
[[nodiscard]] base::Result<KeygenOptions> ParseKeygenArgs(const std::vector<std::string>& args);

// Reads a TLS public key file: DER SubjectPublicKeyInfo, or PEM "PUBLIC KEY"; gives the DER.
[[nodiscard]] base::Result<base::Bytes> ReadTLSPublicKey(const std::string& path);

// Runs this party's side over link (every party's index as in opts) and writes
// <out>/party-<index>.json and <out>/group_key.hex as the dealer writes them (mode 0600, never
// over an existing file); returns the group's address as 0x hex. aux is this party's Paillier
// key and ring-Pedersen parameters, made beforehand since prime generation takes minutes.
// start, when set, runs once the ceremony's frame handler is on the link (a network link is
// started there).
[[nodiscard]] base::Result<std::string> RunCeremony(
    const base::Context& ctx,
    const KeygenOptions& opts,
    const std::vector<base::Bytes>& tlsIdentities,
    const threshold::cmp::AuxSecret& aux,
    links::Link& link,
    const std::function<base::Result<void>()>& start = nullptr);

// The whole command: keys, primes, the TLS link, the ceremony; progress lines go to log. The
// key files, this party's key against its pinned one and the output directory are checked
// before the primes are made; the files are written all or none.
[[nodiscard]] base::Result<std::string> RunKeygen(const base::Context& ctx,
                                                  const KeygenOptions& opts,
                                                  std::FILE* log);

}  // namespace dealer
