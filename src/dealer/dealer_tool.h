#pragma once

#include <string>
#include <vector>

#include "base/error.h"

// plyth-dealer: deals a CMP key for t of n nodes and writes, for each node, the answer the
// key-management service is to give it. Kept apart from the service's start-up: it runs once,
// offline, on a machine trusted with every share.
namespace dealer {

struct Options {
    int Threshold = 0;
    int Parties = 0;
    std::string OutDir;
    std::vector<std::string> Endpoints;
    // Files of each party's TLS public key, PEM "PUBLIC KEY" (as `openssl pkey -pubout` writes
    // it), in party order.
    std::vector<std::string> TLSKeyFiles;
    // Hex safe primes, two per party, one a line ('#' lines skipped); empty makes fresh ones.
    std::string PrimesFile;
};

// Parses -t, -n, -out, -endpoints and -tls-keys (comma-separated) and -primes.
[[nodiscard]] base::Result<Options> ParseArgs(const std::vector<std::string>& args);

// Deals and writes <out>/party-<i>.json ({"share":"<hex>","group_key":"<hex>"}, mode 0600,
// never over an existing file) and <out>/group_key.hex; returns the group's address as 0x hex.
// The TLS keys, the threshold and the directory are checked before dealing; the files are
// written all or none.
[[nodiscard]] base::Result<std::string> Run(const Options& opts);

}  // namespace dealer
