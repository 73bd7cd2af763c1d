#include "dealer/dealer_tool.h"

#include <sstream>

#include "base/bytes.h"
#include "base/file.h"
#include "crypto/bn/bn.h"
#include "crypto/threshold/cmp/dealer.h"
#include "dealer/files_internal.h"
#include "dealer/keygen_tool.h"

namespace dealer {

namespace {

namespace cmp = threshold::cmp;
namespace bn = crypto::bn;
namespace paillier = crypto::paillier;

base::Result<int> parseCount(const std::string& flag, const std::string& v) {
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9' || n > 1000) return base::Failf("dealer: {} must be a number", flag);
        n = n * 10 + (c - '0');
    }
    if (v.empty()) return base::Failf("dealer: {} must be a number", flag);
    return n;
}

base::Result<std::vector<cmp::AuxSecret>> auxFromPrimes(const std::string& path, int n) {
    auto text = base::ReadFile(path);
    if (!text) return base::FailWrap(std::move(text.error()), "dealer: primes");
    std::vector<bn::Secret> primes;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto v = bn::Int::FromHex(line);
        if (!v) return base::FailWrap(std::move(v.error()), "dealer: primes");
        primes.push_back(bn::Secret::FromPublic(*v));
    }
    if (primes.size() < static_cast<std::size_t>(2 * n)) {
        return base::Failf("dealer: primes: {} primes for {} parties", primes.size(), n);
    }
    std::vector<cmp::AuxSecret> out;
    for (int i = 0; i < n; ++i) {
        const auto& p = primes[static_cast<std::size_t>(2 * i)];
        const auto& q = primes[static_cast<std::size_t>(2 * i + 1)];
        auto key = paillier::NewPrivateKey(p, q);
        if (!key) return base::FailWrapf(std::move(key.error()), "dealer: primes of party {}", i);
        auto ped = paillier::NewPedersenSecret(p, q);
        if (!ped) return base::FailWrapf(std::move(ped.error()), "dealer: primes of party {}", i);
        out.push_back(
            cmp::AuxSecret{std::make_shared<const paillier::PrivateKey>(std::move(*key)),
                           std::make_shared<const paillier::PedersenSecret>(std::move(*ped))});
    }
    return out;
}

}  // namespace

base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        while (flag.starts_with('-'))
            flag.erase(0, 1);
        if (i + 1 >= args.size()) return base::Failf("dealer: flag -{} needs a value", flag);
        const std::string& v = args[++i];
        if (flag == "t") {
            auto n = parseCount("-t", v);
            if (!n) return base::Fail(std::move(n.error()));
            o.Threshold = *n;
        } else if (flag == "n") {
            auto n = parseCount("-n", v);
            if (!n) return base::Fail(std::move(n.error()));
            o.Parties = *n;
        } else if (flag == "out") {
            o.OutDir = v;
        } else if (flag == "primes") {
            o.PrimesFile = v;
        } else if (flag == "endpoints") {
            std::istringstream in(v);
            for (std::string e; std::getline(in, e, ',');)
                o.Endpoints.push_back(e);
        } else if (flag == "tls-keys") {
            std::istringstream in(v);
            for (std::string e; std::getline(in, e, ',');)
                o.TLSKeyFiles.push_back(e);
        } else {
            return base::Failf("dealer: unknown flag -{}", flag);
        }
    }
    if (o.OutDir.empty()) return base::Failf("dealer: -out is required");
    return o;
}

base::Result<std::string> Run(const Options& opts) {
    cmp::DealOptions d{.Threshold = opts.Threshold,
                       .Parties = opts.Parties,
                       .Aux = {},
                       .Endpoints = opts.Endpoints,
                       .TLSIdentities = {}};
    for (const auto& f : opts.TLSKeyFiles) {
        auto id = ReadTLSPublicKey(f);
        if (!id) return base::Fail(std::move(id.error()));
        d.TLSIdentities.push_back(std::move(*id));
    }
    // Deal checks it too, but only after the primes are read and checked.
    if (opts.Threshold < 2 || opts.Threshold > opts.Parties || opts.Parties > cmp::kMaxParties) {
        return base::Fail(cmp::ErrDealerThreshold);
    }
    std::vector<std::string> names;
    for (int i = 0; i < opts.Parties; ++i)
        names.push_back(detail::PartyFiles(static_cast<std::size_t>(i))[0]);
    names.push_back("group_key.hex");
    if (auto ok = detail::CheckOutDir(opts.OutDir, names); !ok) {
        return base::FailWrap(std::move(ok.error()), "dealer");
    }
    if (!opts.PrimesFile.empty() && opts.Parties > 0 && opts.Parties <= cmp::kMaxParties) {
        auto aux = auxFromPrimes(opts.PrimesFile, opts.Parties);
        if (!aux) return base::Fail(std::move(aux.error()));
        d.Aux = std::move(*aux);
    }
    auto dealt = cmp::Deal(d);
    if (!dealt) return base::Fail(std::move(dealt.error()));
    const std::string group = base::HexEncode(dealt->GroupKey);
    detail::StagedFiles files(opts.OutDir);
    for (std::size_t i = 0; i < dealt->Shares.size(); ++i) {
        auto ok = detail::AddNodeAnswer(files, i, dealt->Shares[i], group);
        base::SecureZero(dealt->Shares[i]);
        if (!ok) return base::FailWrap(std::move(ok.error()), "dealer");
    }
    if (auto ok = files.Add("group_key.hex", group + "\n"); !ok) {
        return base::FailWrap(std::move(ok.error()), "dealer");
    }
    if (auto ok = files.Commit(); !ok) return base::FailWrap(std::move(ok.error()), "dealer");
    return detail::GroupAddress(dealt->GroupKey);
}

}  // namespace dealer
