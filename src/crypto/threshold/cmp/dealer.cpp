#include "crypto/threshold/cmp/dealer.h"

#include <fmt/format.h>

#include "crypto/bn/bn.h"
#include "crypto/paillier/params.h"
#include "crypto/threshold/cmp/shamir_internal.h"
#include "crypto/zk/fac.h"
#include "crypto/zk/mod.h"
#include "crypto/zk/prm.h"
#include "crypto/zk/transcript.h"

namespace threshold::cmp {

const base::Error ErrDealerThreshold = base::Error::Sentinel(
    "cmp: dealer: threshold must be at least 2 and at most the number of parties");

namespace {

namespace bn = crypto::bn;
namespace zk = crypto::zk;
namespace paillier = crypto::paillier;

constexpr std::size_t kKeyIDSize = 16;

}  // namespace

base::Result<AuxSecret> NewAuxSecret() {
    auto key = paillier::GeneratePrivateKey();
    if (!key) return base::FailWrap(std::move(key.error()), "cmp: dealer: paillier key");
    auto ped = paillier::NewPedersenSecret(key->P(), key->Q());
    if (!ped) return base::FailWrap(std::move(ped.error()), "cmp: dealer: ring-pedersen");
    return AuxSecret{std::make_shared<const paillier::PrivateKey>(std::move(*key)),
                     std::make_shared<const paillier::PedersenSecret>(std::move(*ped))};
}

base::Result<Dealt> Deal(const DealOptions& opts) {
    const int t = opts.Threshold, n = opts.Parties;
    if (t < 2 || t > n || n > kMaxParties) return base::Fail(ErrDealerThreshold);
    if (!opts.Endpoints.empty() && opts.Endpoints.size() != static_cast<std::size_t>(n)) {
        return base::Failf("cmp: dealer: {} endpoints for {} parties", opts.Endpoints.size(), n);
    }
    if (!opts.TLSIdentities.empty() && opts.TLSIdentities.size() != static_cast<std::size_t>(n)) {
        return base::Failf("cmp: dealer: {} TLS identities for {} parties",
                           opts.TLSIdentities.size(), n);
    }
    std::vector<AuxSecret> aux = opts.Aux;
    if (aux.empty()) {
        for (int j = 0; j < n; ++j) {
            auto a = NewAuxSecret();
            if (!a) return base::Fail(std::move(a.error()));
            aux.push_back(std::move(*a));
        }
    }
    if (aux.size() != static_cast<std::size_t>(n)) {
        return base::Failf("cmp: dealer: {} auxiliary keys for {} parties", aux.size(), n);
    }

    const bn::Int& q = paillier::CurveOrder();
    base::Bytes keyID;
    bn::RandomPublicBelow(bn::Int::Pow2(8 * kKeyIDSize)).AppendFixed(keyID, kKeyIDSize);

    // The polynomial; a zero secret or a zero share is drawn again (chance about n/q).
    std::vector<bn::Secret> coeffs;
    std::vector<bn::Secret> shares;
    for (;;) {
        coeffs.clear();
        shares.clear();
        for (int i = 0; i < t; ++i)
            coeffs.push_back(bn::RandomBelow(q));
        bool zero = detail::IsZero(coeffs[0]);
        for (int j = 0; j < n; ++j) {
            shares.push_back(detail::Evaluate(coeffs, static_cast<std::uint64_t>(j) + 1));
            zero = zero || detail::IsZero(shares.back());
        }
        if (!zero) break;
    }
    const zk::Point groupKey = zk::Point::BaseMul(coeffs[0]);

    std::vector<PartyInfo> parties;
    for (int j = 0; j < n; ++j) {
        const auto& a = aux[static_cast<std::size_t>(j)];
        const zk::ProofContext ctx{.SessionID = keyID, .Prover = static_cast<std::uint32_t>(j)};
        auto mod = zk::ProveMod(ctx, *a.Paillier);
        if (!mod) return base::FailWrapf(std::move(mod.error()), "cmp: dealer: party {}", j);
        parties.push_back(PartyInfo{
            .Point = static_cast<std::uint16_t>(j + 1),
            .PublicShare = zk::Point::BaseMul(shares[static_cast<std::size_t>(j)]),
            .Paillier = a.Paillier->Public(),
            .Pedersen = a.Pedersen->Public(),
            .ModProof = mod->Encode(),
            .PrmProof = zk::ProvePrm(ctx, *a.Pedersen).Encode(),
            .FacProof = {},
            .Endpoint = opts.Endpoints.empty() ? std::string()
                                               : opts.Endpoints[static_cast<std::size_t>(j)],
            .TLSIdentity = opts.TLSIdentities.empty()
                               ? base::Bytes()
                               : opts.TLSIdentities[static_cast<std::size_t>(j)],
        });
    }

    Dealt out;
    const auto group = EncodeGroupKey(groupKey);
    out.GroupKey.assign(group.begin(), group.end());
    for (int i = 0; i < n; ++i) {
        Share s;
        s.KeyID = keyID;
        s.Index = i;
        s.Threshold = t;
        s.Parties = n;
        s.X = shares[static_cast<std::size_t>(i)];
        s.Paillier = aux[static_cast<std::size_t>(i)].Paillier;
        s.GroupKey = groupKey;
        s.Party = parties;
        for (int j = 0; j < n; ++j) {
            if (j == i) continue;
            const auto& a = aux[static_cast<std::size_t>(j)];
            const zk::ProofContext ctx{
                .SessionID = keyID,
                .Prover = static_cast<std::uint32_t>(j),
                .Verifier = &aux[static_cast<std::size_t>(i)].Pedersen->Public()};
            s.Party[static_cast<std::size_t>(j)].FacProof =
                zk::ProveFac(ctx, zk::FacStatement{a.Paillier->Public()},
                             zk::FacWitness{a.Paillier->P(), a.Paillier->Q()})
                    .Encode();
        }
        out.Shares.push_back(EncodeShare(s));
        out.Parsed.push_back(std::move(s));
    }
    return out;
}

}  // namespace threshold::cmp
