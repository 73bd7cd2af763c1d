#include "dealer/keygen_tool.h"

#include <fmt/format.h>

#include <cstdio>
#include <sstream>

#include "base/bytes.h"
#include "base/file.h"
#include "crypto/bn/bn.h"
#include "crypto/threshold/cmp/keygen.h"
#include "dealer/files_internal.h"
#include "dealer/link_transport_internal.h"
#include "link/tls_identity.h"
#include "link/tls_link.h"

namespace dealer {

namespace {

namespace cmp = threshold::cmp;
namespace bn = crypto::bn;

// The ceremony's session on the link; the configuration is bound into it by the protocol.
constexpr std::string_view kSessionID = "plyth-keygen/v1";
constexpr auto kLinger = std::chrono::seconds(10);
constexpr std::size_t kMaxKeyFile = 64 << 10;

base::Result<int> parseCount(const std::string& flag, const std::string& v) {
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9' || n > 100000) {
            return base::Failf("dealer: keygen: {} must be a number", flag);
        }
        n = n * 10 + (c - '0');
    }
    if (v.empty()) return base::Failf("dealer: keygen: {} must be a number", flag);
    return n;
}

std::vector<std::string> splitList(const std::string& v) {
    std::vector<std::string> out;
    std::istringstream in(v);
    for (std::string e; std::getline(in, e, ',');)
        out.push_back(e);
    return out;
}

// Primes 2·index and 2·index + 1 of a file of hex lines, then nothing.
base::Result<cmp::AuxSecret> auxFromFile(const std::string& path, int index) {
    auto text = base::ReadFile(path);
    if (!text) return base::FailWrap(std::move(text.error()), "dealer: keygen: primes");
    std::vector<bn::Secret> primes;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto v = bn::Int::FromHex(line);
        if (!v) return base::FailWrap(std::move(v.error()), "dealer: keygen: primes");
        primes.push_back(bn::Secret::FromPublic(*v));
    }
    std::size_t next = 2 * static_cast<std::size_t>(index);
    cmp::PrimeSource source = [&]() -> base::Result<bn::Secret> {
        if (next >= primes.size()) return base::Failf("too few primes for party {}", index);
        return primes[next++];
    };
    return cmp::NewAuxSecretFrom(source);
}

// What would otherwise fail only after the primes and the rounds: this party's key not being
// the one the others pin for it, and an output directory that cannot take the files.
base::Result<void> checkBeforeRounds(const KeygenOptions& opts,
                                     const base::SecretBytes& key,
                                     const std::vector<base::Bytes>& identities) {
    auto own = links::TLSPublicKey(key);
    if (!own) return base::Fail(std::move(own.error()));
    if (*own != identities[static_cast<std::size_t>(opts.Index)]) {
        return base::Failf("-tls-key is not the key -tls-keys gives for party {}", opts.Index);
    }
    auto ok =
        detail::CheckOutDir(opts.OutDir, detail::PartyFiles(static_cast<std::size_t>(opts.Index)));
    if (!ok) return base::Fail(std::move(ok.error()));
    return {};
}

}  // namespace

base::Result<KeygenOptions> ParseKeygenArgs(const std::vector<std::string>& args) {
    KeygenOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        while (flag.starts_with('-'))
            flag.erase(0, 1);
        if (flag == "insecure-test") {
            o.InsecureTest = true;
            continue;
        }
        if (i + 1 >= args.size())
            return base::Failf("dealer: keygen: flag -{} needs a value", flag);
        const std::string& v = args[++i];
        if (flag == "index" || flag == "t" || flag == "n" || flag == "timeout") {
            auto n = parseCount("-" + flag, v);
            if (!n) return base::Fail(std::move(n.error()));
            if (flag == "index") o.Index = *n;
            if (flag == "t") o.Threshold = *n;
            if (flag == "n") o.Parties = *n;
            if (flag == "timeout") o.Timeout = std::chrono::seconds(*n);
        } else if (flag == "endpoints") {
            o.Endpoints = splitList(v);
        } else if (flag == "tls-keys") {
            o.TLSKeyFiles = splitList(v);
        } else if (flag == "tls-key") {
            o.TLSKey = v;
        } else if (flag == "listen") {
            o.Listen = v;
        } else if (flag == "out") {
            o.OutDir = v;
        } else if (flag == "primes") {
            o.PrimesFile = v;
        } else {
            return base::Failf("dealer: keygen: unknown flag -{}", flag);
        }
    }
    if (o.Threshold < 2 || o.Threshold > o.Parties || o.Parties > cmp::kMaxParties) {
        return base::Fail(cmp::ErrKeygenThreshold);
    }
    if (o.Index < 0 || o.Index >= o.Parties) {
        return base::Failf("dealer: keygen: -index must be below -n");
    }
    if (o.Endpoints.size() != static_cast<std::size_t>(o.Parties) ||
        o.TLSKeyFiles.size() != static_cast<std::size_t>(o.Parties)) {
        return base::Failf("dealer: keygen: -endpoints and -tls-keys need one entry per party");
    }
    if (o.TLSKey.empty() || o.OutDir.empty()) {
        return base::Failf("dealer: keygen: -tls-key and -out are required");
    }
    if (!o.PrimesFile.empty() && !o.InsecureTest) {
        return base::Failf("dealer: keygen: -primes is for tests only and needs -insecure-test");
    }
    if (o.Timeout.count() == 0) return base::Failf("dealer: keygen: -timeout must be positive");
    return o;
}

base::Result<base::Bytes> ReadTLSPublicKey(const std::string& path) {
    auto text = base::ReadFile(path, kMaxKeyFile);
    if (!text) return base::FailWrap(std::move(text.error()), "dealer: tls public key");
    auto der = links::ParseTLSPublicKey(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    if (!der) return base::FailWrapf(std::move(der.error()), "dealer: {}", path);
    return der;
}

base::Result<std::string> RunCeremony(const base::Context& ctx,
                                      const KeygenOptions& opts,
                                      const std::vector<base::Bytes>& tlsIdentities,
                                      const cmp::AuxSecret& aux,
                                      links::Link& link,
                                      const std::function<base::Result<void>()>& start) {
    if (link.Self() != opts.Index || link.Parties() != opts.Parties) {
        return base::Failf("dealer: keygen: the link is not party {} of {}", opts.Index,
                           opts.Parties);
    }
    detail::LinkTransport tr(link, base::Bytes(kSessionID.begin(), kSessionID.end()),
                             std::chrono::steady_clock::now() + opts.Timeout);
    if (start) {
        if (auto ok = start(); !ok) return base::FailWrap(std::move(ok.error()), "dealer: keygen");
    }
    const cmp::KeygenOptions kopts{.Threshold = opts.Threshold,
                                   .Parties = opts.Parties,
                                   .Aux = aux,
                                   .Endpoints = opts.Endpoints,
                                   .TLSIdentities = tlsIdentities};
    auto session = tr.Open(ctx);
    if (!session) return base::Fail(std::move(session.error()));
    auto out = cmp::Keygen(ctx, kopts, tr, *session);
    if (!out) return base::FailWrap(std::move(out.error().Err), "dealer: keygen");
    const std::string group = base::HexEncode(out->GroupKey);
    detail::StagedFiles files(opts.OutDir);
    if (auto ok = detail::AddNodeAnswer(files, static_cast<std::size_t>(opts.Index),
                                        out->Share.View(), group);
        !ok) {
        return base::FailWrap(std::move(ok.error()), "dealer: keygen");
    }
    if (auto ok = files.Add("group_key.hex", group + "\n"); !ok) {
        return base::FailWrap(std::move(ok.error()), "dealer: keygen");
    }
    if (auto ok = files.Commit(); !ok)
        return base::FailWrap(std::move(ok.error()), "dealer: keygen");
    tr.Linger(ctx, kLinger);
    return detail::GroupAddress(out->GroupKey);
}

base::Result<std::string> RunKeygen(const base::Context& ctx,
                                    const KeygenOptions& opts,
                                    std::FILE* log) {
    std::vector<base::Bytes> identities;
    std::vector<links::TLSParty> parties;
    for (int j = 0; j < opts.Parties; ++j) {
        auto der = ReadTLSPublicKey(opts.TLSKeyFiles[static_cast<std::size_t>(j)]);
        if (!der) return base::Fail(std::move(der.error()));
        parties.push_back(links::TLSParty{.Endpoint = opts.Endpoints[static_cast<std::size_t>(j)],
                                          .PublicKey = *der});
        identities.push_back(std::move(*der));
    }
    auto key = links::LoadTLSKey(opts.TLSKey);
    if (!key) return base::FailWrap(std::move(key.error()), "dealer: keygen");
    if (auto ok = checkBeforeRounds(opts, *key, identities); !ok) {
        return base::FailWrap(std::move(ok.error()), "dealer: keygen");
    }

    cmp::AuxSecret aux;
    const auto started = std::chrono::steady_clock::now();
    if (!opts.PrimesFile.empty()) {
        std::fprintf(log, "keygen: INSECURE TEST MODE: primes from %s\n", opts.PrimesFile.c_str());
        auto a = auxFromFile(opts.PrimesFile, opts.Index);
        if (!a) return base::FailWrap(std::move(a.error()), "dealer: keygen");
        aux = std::move(*a);
    } else {
        std::fprintf(log, "keygen: generating two safe primes (seconds to minutes)\n");
        auto a = cmp::NewAuxSecretFrom(cmp::GeneratedPrimes());
        if (!a) return base::FailWrap(std::move(a.error()), "dealer: keygen");
        aux = std::move(*a);
    }
    std::fprintf(log, "keygen: paillier key ready after %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()));

    auto link = links::TLSLink::New(links::TLSLinkOptions{
        .Self = opts.Index,
        .Parties = std::move(parties),
        .ListenAddr = opts.Listen.empty() ? opts.Endpoints[static_cast<std::size_t>(opts.Index)]
                                          : opts.Listen,
        .PrivateKeyPEM = std::move(*key),
        .Limits = {}});
    if (!link) return base::FailWrap(std::move(link.error()), "dealer: keygen");
    std::fprintf(log, "keygen: party %d of %d, threshold %d: waiting for the others\n", opts.Index,
                 opts.Parties, opts.Threshold);
    auto address =
        RunCeremony(ctx, opts, identities, aux, **link, [&] { return (*link)->Start(); });
    (*link)->Stop();
    return address;
}

}  // namespace dealer
