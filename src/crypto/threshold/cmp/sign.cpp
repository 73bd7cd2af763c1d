#include "crypto/threshold/cmp/sign.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "crypto/paillier/params.h"
#include "crypto/threshold/cmp/presign_internal.h"
#include "crypto/threshold/cmp/sealed_internal.h"

namespace threshold::cmp {

const base::Error ErrUnrecoverableR =
    base::Error::Sentinel("cmp: sign: R has no recovery id in {0, 1}");
const base::Error ErrSignatureInvalid =
    base::Error::Sentinel("cmp: sign: the signature does not verify under the group key");

namespace {

namespace bn = crypto::bn;
namespace zk = crypto::zk;
namespace paillier = crypto::paillier;

bn::Int digestScalar(const base::Hash32& digest) {
    return bn::Mod(bn::Int::FromBytes(digest), paillier::CurveOrder());
}

bn::Int rScalar(const zk::Point& r) {
    const auto enc = r.Encode();
    return bn::Mod(bn::Int::FromBytes(base::ByteView(enc).subspan(1)), paillier::CurveOrder());
}

std::unexpected<Abort> blame(int party, std::string_view what) {
    return std::unexpected<Abort>(
        Abort{party, base::Wrap(ErrMisbehaved, fmt::format("cmp: party {}: {}", party, what))});
}

// r ‖ s ‖ v when it verifies under the group key and recovers to it.
std::optional<std::array<std::uint8_t, kSignatureSize>> assemble(const bn::Int& rx,
                                                                 bn::Int s,
                                                                 std::uint8_t v,
                                                                 const base::Hash32& digest,
                                                                 const zk::Point& groupKey) {
    const bn::Int& q = paillier::CurveOrder();
    if (s.IsZero()) return std::nullopt;
    if (ShiftLeft(s, 1) > q) {
        s = q - s;
        v ^= 1;
    }
    std::array<std::uint8_t, kSignatureSize> out{};
    base::Bytes rs;
    rx.AppendFixed(rs, 32);
    s.AppendFixed(rs, 32);
    std::copy(rs.begin(), rs.end(), out.begin());
    out[64] = v;
    const auto group = groupKey.Encode();
    if (!crypto::VerifyRecover(digest, out, group)) return std::nullopt;
    return out;
}

}  // namespace

Outcome<SignatureParts> SignRound(const base::Context& ctx,
                                  Transport& transport,
                                  const Session& s,
                                  Presignature presig,
                                  const base::Hash32& digest) {
    return detail::SignRoundWithFault(ctx, transport, s, std::move(presig), digest,
                                      detail::Fault{});
}

namespace detail {

Outcome<SignatureParts> SignRoundWithFault(const base::Context& ctx,
                                           Transport& transport,
                                           const Session& s,
                                           Presignature presig,
                                           const base::Hash32& digest,
                                           Fault fault) {
    const int self = transport.Self();
    auto fail = [&](Abort a) -> Outcome<SignatureParts> {
        transport.Abandon(s);
        return std::unexpected(std::move(a));
    };
    if (presig.Signers != s.Signers || !presig.RBar.contains(self)) {
        return fail(Abort{-1, base::Error("cmp: sign: presignature of another signer set")});
    }
    const bn::Int& q = paillier::CurveOrder();
    const bn::Int m = digestScalar(digest);
    const bn::Int r = rScalar(presig.R);
    SignatureParts parts{presig.R, digest, {}, presig.RBar, presig.SBar};
    {
        // The presignature's secrets end with this block.
        Presignature used = std::move(presig);
        const bn::Int sigma =
            bn::ModAdd(bn::ModMul(used.K, m, q), bn::ModMul(used.Chi, r, q), q).Reveal();
        parts.Sigma[self] = sigma;
        const base::Bytes msg = SignMessage{sigma, used.Echo}.Encode();
        for (int j : s.Signers) {
            if (j == self) continue;
            base::Bytes out = msg;
            if (fault.What == FaultKind::kOtherSigma && fault.Peer == j) {
                out = SignMessage{bn::ModAdd(sigma, bn::Int::FromU64(1), q), used.Echo}.Encode();
            }
            if (auto ok = SendSealed(ctx, transport, s, j, std::move(out)); !ok) {
                return fail(Abort{-1, base::Wrap(std::move(ok.error()), "cmp: send")});
            }
        }
        for (int j : s.Signers) {
            if (j == self) continue;
            auto bytes = ReceiveSealed(ctx, transport, s, 4, j);
            if (!bytes) {
                return fail(Abort{
                    -1, base::Wrapf(std::move(bytes.error()), "cmp: receive from party {}", j)});
            }
            auto got = DecodeSign(*bytes);
            if (!got) return fail(blame(j, fmt::format("signing: {}", got.error())).error());
            if (!bn::InRange(got->Sigma, q))
                return fail(blame(j, "signing: σ out of range").error());
            if (got->Echo != used.Echo) {
                return fail(blame(j, "signing: echo of round 3 differs").error());
            }
            parts.Sigma[j] = std::move(got->Sigma);
        }
    }
    return parts;
}

}  // namespace detail

Outcome<std::array<std::uint8_t, kSignatureSize>> Combine(const SignatureParts& parts,
                                                          const zk::Point& groupKey) {
    const bn::Int& q = paillier::CurveOrder();
    bn::Int s = bn::Int::FromU64(0);
    for (const auto& [j, sigma] : parts.Sigma)
        s = bn::ModAdd(s, sigma, q);
    const auto renc = parts.R.Encode();
    const bn::Int rx = bn::Int::FromBytes(base::ByteView(renc).subspan(1));
    if (!(rx < q)) return std::unexpected(Abort{-1, ErrUnrecoverableR});
    const std::uint8_t v = renc[0] == 0x03 ? 1 : 0;
    if (auto sig = assemble(rx, s, v, parts.Digest, groupKey)) return *sig;
    // Who sent a σ that its presignature does not give.
    const bn::Int m = digestScalar(parts.Digest);
    const bn::Int r = rScalar(parts.R);
    for (const auto& [j, sigma] : parts.Sigma) {
        auto rb = parts.RBar.find(j);
        auto sb = parts.SBar.find(j);
        if (rb == parts.RBar.end() || sb == parts.SBar.end() ||
            !(parts.R.Mul(sigma) == rb->second.Mul(m) + sb->second.Mul(r))) {
            return blame(j, "signing: σ does not match the presignature");
        }
    }
    return std::unexpected(Abort{-1, ErrSignatureInvalid});
}

}  // namespace threshold::cmp
