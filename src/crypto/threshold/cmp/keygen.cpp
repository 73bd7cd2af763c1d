#include "crypto/threshold/cmp/keygen.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/cores.h"
#include "base/fan_out.h"
#include "crypto/keccak.h"
#include "crypto/paillier/params.h"
#include "crypto/threshold/cmp/presign_internal.h"
#include "crypto/threshold/cmp/sealed_internal.h"
#include "crypto/threshold/cmp/shamir_internal.h"
#include "crypto/threshold/cmp/wire_internal.h"
#include "crypto/zk/fac.h"
#include "crypto/zk/mod.h"
#include "crypto/zk/prm.h"
#include "crypto/zk/sch.h"
#include "crypto/zk/transcript.h"

namespace threshold::cmp {

const base::Error ErrKeygenThreshold = base::Error::Sentinel(
    "cmp: keygen: threshold must be at least 2 and at most the number of parties");

namespace {

namespace bn = crypto::bn;
namespace zk = crypto::zk;
namespace paillier = crypto::paillier;

constexpr std::size_t kScalarSize = 32;
constexpr std::uint8_t kRoundBase = 0x10;  // the ceremony's round bytes, as messages.h has them
constexpr int kPrimeAttempts = 4;
// What a share holds of each party's configuration (share.h).
constexpr std::size_t kMaxEndpoint = 255;
constexpr std::size_t kMaxTLSIdentity = 1 << 16;

constexpr std::string_view kConfigDomain = "plyth/cmp/keygen/config/v1";
constexpr std::string_view kCommitDomain = "plyth/cmp/keygen/commit/v1";
constexpr std::string_view kKeyIDDomain = "plyth/cmp/keygen/key-id/v1";
constexpr std::string_view kConfirmDomain = "plyth/cmp/keygen/confirm/v1";

base::ByteView textBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Hash keccak(const base::Bytes& b) {
    return crypto::Keccak256({base::ByteView(b)});
}

std::unexpected<Abort> blame(int party, std::string_view what) {
    return std::unexpected<Abort>(Abort{
        party, base::Wrap(ErrMisbehaved, fmt::format("cmp: keygen: party {}: {}", party, what))});
}

template <typename E>
std::unexpected<Abort> blame(int party, std::string_view what, const E& cause) {
    return blame(party, fmt::format("{}: {}", what, cause));
}

std::unexpected<Abort> unattributed(base::Error err) {
    return std::unexpected<Abort>(Abort{-1, std::move(err)});
}

// Σ_k x^k·C_k for the public commitments C_0 … C_{t−1}.
zk::Point evaluateCommitted(const std::vector<zk::Point>& coeffs, std::uint64_t x) {
    const bn::Int& q = paillier::CurveOrder();
    const bn::Int xv = bn::Int::FromU64(x);
    bn::Int power = bn::Int::FromU64(1);
    zk::Point sum;
    for (const zk::Point& c : coeffs) {
        sum = sum + c.Mul(power);
        power = bn::ModMul(power, xv, q);
    }
    return sum;
}

// What this party learns of one peer.
struct Peer {
    int Index = 0;
    Hash Commitment{};
    KeygenDecommitMessage Decommit;
    std::optional<paillier::PublicKey> Paillier;
    std::optional<paillier::PedersenParams> Pedersen;
    base::Bytes ModProof, PrmProof, FacProof;  // as received, for the share
};

class Ceremony {
public:
    Ceremony(const base::Context& ctx,
             const KeygenOptions& opts,
             Transport& tr,
             const Session& s,
             detail::Fault fault)
        : ctx_(ctx), opts_(opts), tr_(tr), s_(s), fault_(fault) {}

    Outcome<KeygenResult> Run() {
        if (auto ok = setUp(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = round1(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = round2(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = round3(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = publicShares(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = round4(); !ok) return std::unexpected(std::move(ok.error()));
        return output();
    }

private:
    std::size_t count() const { return static_cast<std::size_t>(opts_.Parties); }

    Outcome<void> setUp() {
        const int t = opts_.Threshold, n = opts_.Parties;
        if (t < 2 || t > n || n > kMaxParties) return unattributed(ErrKeygenThreshold);
        self_ = tr_.Self();
        std::vector<int> all(count());
        for (int j = 0; j < n; ++j)
            all[static_cast<std::size_t>(j)] = j;
        if (s_.Signers != all || self_ < 0 || self_ >= n) {
            return unattributed(base::Error("cmp: keygen: the session is not of all parties"));
        }
        if ((!opts_.Endpoints.empty() && opts_.Endpoints.size() != count()) ||
            (!opts_.TLSIdentities.empty() && opts_.TLSIdentities.size() != count())) {
            return unattributed(
                base::Error("cmp: keygen: endpoints or tls identities not one per party"));
        }
        for (const auto& e : opts_.Endpoints) {
            if (e.size() > kMaxEndpoint)
                return unattributed(base::Error("cmp: keygen: endpoint too long"));
        }
        for (const auto& id : opts_.TLSIdentities) {
            if (id.size() > kMaxTLSIdentity) {
                return unattributed(base::Error("cmp: keygen: tls identity too long"));
            }
        }
        if (!opts_.Aux.Paillier || !opts_.Aux.Pedersen ||
            !(opts_.Aux.Paillier->Public().N() == opts_.Aux.Pedersen->Public().N())) {
            return unattributed(
                base::Error("cmp: keygen: paillier and ring-pedersen moduli must be one"));
        }
        config_ = configHash();
        peers_.resize(count());
        for (int j = 0; j < n; ++j)
            peers_[static_cast<std::size_t>(j)].Index = j;
        return {};
    }

    // The session and everything the ceremony's configuration fixes.
    Hash configHash() const {
        base::Bytes b;
        detail::PutField(b, textBytes(kConfigDomain));
        detail::PutField(b, s_.ID);
        detail::PutU16(b, static_cast<std::uint16_t>(opts_.Threshold));
        detail::PutU16(b, static_cast<std::uint16_t>(opts_.Parties));
        for (std::size_t j = 0; j < count(); ++j) {
            detail::PutField(
                b, opts_.Endpoints.empty() ? base::ByteView() : textBytes(opts_.Endpoints[j]));
            detail::PutField(b, opts_.TLSIdentities.empty()
                                    ? base::ByteView()
                                    : base::ByteView(opts_.TLSIdentities[j]));
        }
        return keccak(b);
    }

    Hash commitment(int party, const KeygenDecommitMessage& m) const {
        base::Bytes b;
        detail::PutField(b, textBytes(kCommitDomain));
        detail::PutField(b, config_);
        detail::PutU16(b, static_cast<std::uint16_t>(party));
        detail::PutField(b, m.Body());
        return keccak(b);
    }

    Outcome<void> sendAll(const std::function<base::Bytes(int)>& make) {
        for (const Peer& p : peers_) {
            if (p.Index == self_) continue;
            base::Bytes msg = make(p.Index);
            if (auto ok = detail::SendSealed(ctx_, tr_, s_, p.Index, std::move(msg)); !ok) {
                return unattributed(base::Wrap(std::move(ok.error()), "cmp: keygen: send"));
            }
        }
        return {};
    }

    // The next sealed message of round (1 to 4) from party from; anything else is dropped.
    Outcome<base::Bytes> receive(int from, std::uint8_t round) {
        auto msg = detail::ReceiveSealed(ctx_, tr_, s_, kRoundBase + round, from);
        if (!msg) {
            return unattributed(
                base::Wrapf(std::move(msg.error()), "cmp: keygen: receive from party {}", from));
        }
        return std::move(*msg);
    }

    Outcome<void> round1() {
        const bn::Int& q = paillier::CurveOrder();
        // A zero secret or a zero share of this party's polynomial is drawn again (chance n/q).
        for (bool zero = true; zero;) {
            coeffs_.clear();
            for (int k = 0; k < opts_.Threshold; ++k)
                coeffs_.push_back(bn::RandomBelow(q));
            zero = detail::IsZero(coeffs_[0]);
            for (int j = 1; j <= opts_.Parties; ++j)
                zero = zero ||
                       detail::IsZero(detail::Evaluate(coeffs_, static_cast<std::uint64_t>(j)));
        }
        sch_.emplace(zk::NewSchCommitment());
        KeygenDecommitMessage& own = peers_[static_cast<std::size_t>(self_)].Decommit;
        for (const bn::Secret& a : coeffs_)
            own.Coeffs.push_back(zk::Point::BaseMul(a));
        own.SchA = sch_->A;
        base::Bytes nonce;
        bn::RandomPublicBelow(bn::Int::Pow2(8 * own.Nonce.size()))
            .AppendFixed(nonce, own.Nonce.size());
        std::copy(nonce.begin(), nonce.end(), own.Nonce.begin());
        own.Paillier = opts_.Aux.Paillier->Public().Encode();
        own.Pedersen = opts_.Aux.Pedersen->Public().Encode();
        peers_[static_cast<std::size_t>(self_)].Commitment = commitment(self_, own);
        KeygenCommitMessage c{config_, peers_[static_cast<std::size_t>(self_)].Commitment, {}};
        auto sig = tr_.Sign(PartToSign(s_, kRoundBase + 1, self_, c.Part()));
        if (!sig) return unattributed(base::Wrap(std::move(sig.error()), "cmp: keygen: sign"));
        c.PartSig = *sig;
        commits_[self_] = SignedPart{static_cast<std::uint16_t>(self_), c.Part(), *sig};
        if (auto ok = sendAll([&](int to) {
                KeygenCommitMessage m = c;
                if (fault_.What == detail::FaultKind::kOtherCommitment && fault_.Peer == to) {
                    m.Commitment[0] ^= 1;  // a second commitment, signed as the first
                    m.PartSig = tr_.Sign(PartToSign(s_, kRoundBase + 1, self_, m.Part())).value();
                }
                return m.Encode();
            });
            !ok) {
            return ok;
        }
        for (Peer& p : peers_) {
            if (p.Index == self_) continue;
            auto bytes = receive(p.Index, 1);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodeKeygenCommit(*bytes);
            if (!m) return blame(p.Index, "round 1", m.error());
            if (!tr_.Verify(p.Index, PartToSign(s_, kRoundBase + 1, p.Index, m->Part()),
                            m->PartSig)) {
                return blame(p.Index, "round 1: part not signed by it");
            }
            commits_[p.Index] =
                SignedPart{static_cast<std::uint16_t>(p.Index), m->Part(), m->PartSig};
            if (m->Config != config_) {
                return blame(p.Index, "round 1: session or ceremony configuration differs");
            }
            p.Commitment = m->Commitment;
        }
        return {};
    }

    Outcome<void> round2() {
        Peer& self = peers_[static_cast<std::size_t>(self_)];
        if (auto ok = sendAll([&](int to) {
                self.Decommit.Echo = detail::EchoFor(commits_, self_, to);
                return self.Decommit.Encode();
            });
            !ok) {
            return ok;
        }
        std::set<bn::Int> moduli{opts_.Aux.Paillier->Public().N()};
        for (Peer& p : peers_) {
            if (p.Index == self_) continue;
            auto bytes = receive(p.Index, 2);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodeKeygenDecommit(*bytes);
            if (!m) return blame(p.Index, "round 2", m.error());
            // The echo first: a party that signed two commitments is named by the copy shown,
            // not blamed on whoever received the one it does not open.
            if (auto f = detail::CheckEcho(tr_, s_, kRoundBase + 1, p.Index, m->Echo, commits_)) {
                return blame(f->Party, f->Party == p.Index
                                           ? fmt::format("round 2: echo: {}", f->What)
                                           : fmt::format("round 1: {} (shown by party {})", f->What,
                                                         p.Index));
            }
            if (commitment(p.Index, *m) != p.Commitment) {
                return blame(p.Index, "round 2: decommitment does not open the commitment");
            }
            if (m->Coeffs.size() != static_cast<std::size_t>(opts_.Threshold)) {
                return blame(p.Index, fmt::format("round 2: {} commitments for threshold {}",
                                                  m->Coeffs.size(), opts_.Threshold));
            }
            auto key = paillier::DecodePublicKey(m->Paillier);
            if (!key) return blame(p.Index, "round 2: paillier key", key.error());
            auto ped = paillier::DecodePedersenParams(m->Pedersen);
            if (!ped) return blame(p.Index, "round 2: ring-pedersen parameters", ped.error());
            if (!(key->N() == ped->N())) {
                return blame(p.Index, "round 2: paillier and ring-pedersen moduli differ");
            }
            if (!moduli.insert(key->N()).second) {
                return blame(p.Index, "round 2: modulus repeats another party's");
            }
            p.Decommit = std::move(*m);
            p.Paillier.emplace(std::move(*key));
            p.Pedersen.emplace(std::move(*ped));
        }
        keyID_ = keyID();
        return {};
    }

    Hash keyID() const {
        base::Bytes b;
        detail::PutField(b, textBytes(kKeyIDDomain));
        detail::PutField(b, config_);
        for (const Peer& p : peers_)
            detail::PutField(b, p.Decommit.Body());
        return keccak(b);
    }

    zk::ProofContext ctxOf(int prover, const paillier::PedersenParams* verifier = nullptr) const {
        return zk::ProofContext{.SessionID = keyID_,
                                .Prover = static_cast<std::uint32_t>(prover),
                                .Verifier = verifier};
    }

    Outcome<void> round3() {
        const Peer& self = peers_[static_cast<std::size_t>(self_)];
        const paillier::PrivateKey& key = *opts_.Aux.Paillier;
        auto mod = zk::ProveMod(ctxOf(self_), key);
        if (!mod) return unattributed(base::Wrap(std::move(mod.error()), "cmp: keygen: prove"));
        ownMod_ = mod->Encode();
        ownPrm_ = zk::ProvePrm(ctxOf(self_), *opts_.Aux.Pedersen).Encode();
        const zk::SchProof sch =
            zk::ProveSch(ctxOf(self_), self.Decommit.Coeffs[0], coeffs_[0], std::move(*sch_));
        sch_.reset();
        const base::Bytes schBytes = sch.Encode();
        auto ok = sendAll([&](int j) {
            const Peer& p = peers_[static_cast<std::size_t>(j)];
            KeygenShareMessage m;
            m.Share = base::SecretBytes(kScalarSize);
            detail::Evaluate(coeffs_, static_cast<std::uint64_t>(j) + 1).WriteFixed(m.Share.Span());
            m.SchProof = schBytes;
            m.ModProof = ownMod_;
            m.PrmProof = ownPrm_;
            m.FacProof = zk::ProveFac(ctxOf(self_, &*p.Pedersen), zk::FacStatement{key.Public()},
                                      zk::FacWitness{key.P(), key.Q()})
                             .Encode();
            m.Echo = keyID_;
            return m.Encode();
        });
        if (!ok) return ok;
        const bn::Int& q = paillier::CurveOrder();
        const std::uint64_t point = static_cast<std::uint64_t>(self_) + 1;
        // Each peer's message is read and its share checked in turn, up to the first failure;
        // the proofs of the peers before it, the costly part, are then verified side by side.
        // A proof's failure of a lower peer comes first, as in a loop over the peers.
        std::vector<Received> received;
        std::optional<std::unexpected<Abort>> stop;
        for (Peer& p : peers_) {
            if (p.Index == self_) continue;
            auto r = receiveShare(p, point);
            if (!r) {
                stop.emplace(std::move(r.error()));
                break;
            }
            received.push_back(std::move(*r));
        }
        auto verified = base::CheckEachInOrder(
            received.size(), base::UsableCores(), [&](std::uint64_t i) -> base::Result<void> {
                auto ok = verifyProofs(*received[i].From, received[i].Message);
                if (!ok) return base::Fail(std::move(ok.error().Err));
                return {};
            });
        if (!verified) {
            const Peer& p = *received[verified.error().Index].From;
            return std::unexpected(Abort{p.Index, std::move(verified.error().Err)});
        }
        if (stop) return std::move(*stop);
        x_ = detail::Evaluate(coeffs_, point);
        for (Received& r : received) {
            r.From->ModProof = std::move(r.Message.ModProof);
            r.From->PrmProof = std::move(r.Message.PrmProof);
            r.From->FacProof = std::move(r.Message.FacProof);
            x_ = bn::ModAdd(x_, r.Share, q);
        }
        return {};
    }

    // A peer's round 3 message, read and checked but for its proofs.
    struct Received {
        Peer* From;
        KeygenShareMessage Message;
        bn::Secret Share;  // the peer's share of this party's secret, reduced mod q
    };

    Outcome<Received> receiveShare(Peer& p, std::uint64_t point) {
        auto bytes = receive(p.Index, 3);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto m = DecodeKeygenShare(*bytes);
        base::SecureZero(*bytes);
        if (!m) return blame(p.Index, "round 3", m.error());
        if (m->Echo != keyID_) return blame(p.Index, "round 3: echo of the key id differs");
        bn::Secret share = bn::Mod(bn::Secret::FromBytes(m->Share.View()), paillier::CurveOrder());
        if (!(zk::Point::BaseMul(share) == evaluateCommitted(p.Decommit.Coeffs, point))) {
            return blame(p.Index, "round 3: share off its commitments");
        }
        return Received{&p, std::move(*m), std::move(share)};
    }

    // A peer's Schnorr, modulus, parameter and no-small-factor proofs. Reads only, so the
    // peers' checks may run side by side.
    Outcome<void> verifyProofs(const Peer& p, const KeygenShareMessage& m) const {
        auto sch = zk::DecodeSchProof(m.SchProof);
        if (!sch) return blame(p.Index, "round 3: schnorr proof", sch.error());
        if (!(sch->A == p.Decommit.SchA)) {
            return blame(p.Index, "round 3: schnorr proof: first message not the committed one");
        }
        if (auto ok = zk::VerifySch(ctxOf(p.Index), p.Decommit.Coeffs[0], *sch); !ok) {
            return blame(p.Index, "round 3: schnorr proof", ok.error());
        }
        auto mod = zk::DecodeModProof(m.ModProof);
        if (!mod) return blame(p.Index, "round 3: modulus proof", mod.error());
        if (auto ok = zk::VerifyMod(ctxOf(p.Index), *p.Paillier, *mod); !ok) {
            return blame(p.Index, "round 3: modulus proof", ok.error());
        }
        auto prm = zk::DecodePrmProof(m.PrmProof);
        if (!prm) return blame(p.Index, "round 3: parameter proof", prm.error());
        if (auto ok = zk::VerifyPrm(ctxOf(p.Index), *p.Pedersen, *prm); !ok) {
            return blame(p.Index, "round 3: parameter proof", ok.error());
        }
        auto fac = zk::DecodeFacProof(m.FacProof);
        if (!fac) return blame(p.Index, "round 3: no-small-factor proof", fac.error());
        const auto& own = opts_.Aux.Pedersen->Public();
        if (auto ok = zk::VerifyFac(ctxOf(p.Index, &own), zk::FacStatement{*p.Paillier}, *fac);
            !ok) {
            return blame(p.Index, "round 3: no-small-factor proof", ok.error());
        }
        return {};
    }

    // The group key and every party's public share from the summed commitments.
    Outcome<void> publicShares() {
        if (detail::IsZero(x_)) return unattributed(base::Error("cmp: keygen: secret share zero"));
        sum_.assign(static_cast<std::size_t>(opts_.Threshold), zk::Point());
        for (const Peer& p : peers_) {
            for (std::size_t k = 0; k < sum_.size(); ++k)
                sum_[k] = sum_[k] + p.Decommit.Coeffs[k];
        }
        if (sum_[0].IsIdentity()) return unattributed(base::Error("cmp: keygen: group key zero"));
        for (const Peer& p : peers_) {
            publicShares_.push_back(
                evaluateCommitted(sum_, static_cast<std::uint64_t>(p.Index) + 1));
            if (publicShares_.back().IsIdentity()) {
                return unattributed(base::Error("cmp: keygen: public share zero"));
            }
        }
        return {};
    }

    Outcome<void> round4() {
        base::Bytes b;
        detail::PutField(b, textBytes(kConfirmDomain));
        detail::PutField(b, keyID_);
        detail::PutField(b, sum_[0].Encode());
        for (const zk::Point& x : publicShares_)
            detail::PutField(b, x.Encode());
        const Hash confirm = keccak(b);
        const base::Bytes msg = KeygenConfirmMessage{confirm}.Encode();
        if (auto ok = sendAll([&](int) { return msg; }); !ok) return ok;
        for (const Peer& p : peers_) {
            if (p.Index == self_) continue;
            auto bytes = receive(p.Index, 4);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto m = DecodeKeygenConfirm(*bytes);
            if (!m) return blame(p.Index, "round 4", m.error());
            if (m->Confirm != confirm) return blame(p.Index, "round 4: confirmation differs");
        }
        return {};
    }

    Outcome<KeygenResult> output() {
        const std::vector<zk::Point>& sum = sum_;
        Share s;
        s.KeyID.assign(keyID_.begin(), keyID_.end());
        s.Index = self_;
        s.Threshold = opts_.Threshold;
        s.Parties = opts_.Parties;
        s.X = x_;
        s.Paillier = opts_.Aux.Paillier;
        s.GroupKey = sum[0];
        for (Peer& p : peers_) {
            const std::size_t j = static_cast<std::size_t>(p.Index);
            const bool own = p.Index == self_;
            s.Party.push_back(PartyInfo{
                .Point = static_cast<std::uint16_t>(p.Index + 1),
                .PublicShare = publicShares_[j],
                .Paillier = own ? opts_.Aux.Paillier->Public() : *p.Paillier,
                .Pedersen = own ? opts_.Aux.Pedersen->Public() : *p.Pedersen,
                .ModProof = own ? ownMod_ : std::move(p.ModProof),
                .PrmProof = own ? ownPrm_ : std::move(p.PrmProof),
                .FacProof = own ? base::Bytes() : std::move(p.FacProof),
                .Endpoint = opts_.Endpoints.empty() ? std::string() : opts_.Endpoints[j],
                .TLSIdentity = opts_.TLSIdentities.empty() ? base::Bytes() : opts_.TLSIdentities[j],
            });
        }
        base::Bytes encoded = EncodeShare(s);
        KeygenResult out{.Share = base::SecretBytes::Take(encoded), .GroupKey = {}};
        // The structural checks of a reader: a fault of this code must not reach storage.
        if (auto ok = ParseShareUnverified(out.Share.View()); !ok) {
            return unattributed(base::Wrap(std::move(ok.error()), "cmp: keygen: own share"));
        }
        const auto group = EncodeGroupKey(s.GroupKey);
        out.GroupKey.assign(group.begin(), group.end());
        return out;
    }

    const base::Context& ctx_;
    const KeygenOptions& opts_;
    Transport& tr_;
    const Session& s_;
    detail::Fault fault_;
    int self_ = 0;
    // Each party's signed round-1 part, this party's own included, to be shown on in round 2.
    std::map<int, SignedPart> commits_;
    Hash config_{};
    Hash keyID_{};
    std::vector<bn::Secret> coeffs_;
    std::optional<zk::SchCommitment> sch_;
    std::vector<Peer> peers_;  // every party, this one included, by index
    base::Bytes ownMod_, ownPrm_;
    bn::Secret x_;
    std::vector<zk::Point> sum_;  // Σ_j A_jk for each k
    std::vector<zk::Point> publicShares_;
};

}  // namespace

PrimeSource GeneratedPrimes() {
    return [] { return paillier::GenerateSafePrime(paillier::kPrimeBits); };
}

base::Result<AuxSecret> NewAuxSecretFrom(const PrimeSource& primes) {
    auto p = primes();
    if (!p) return base::FailWrap(std::move(p.error()), "cmp: keygen: prime");
    for (int attempt = 0;; ++attempt) {
        auto q = primes();
        if (!q) return base::FailWrap(std::move(q.error()), "cmp: keygen: prime");
        auto key = paillier::NewPrivateKey(*p, *q);
        // Two primes whose product falls one bit short: draw the second again.
        if (!key) {
            if (attempt + 1 < kPrimeAttempts) continue;
            return base::FailWrap(std::move(key.error()), "cmp: keygen: paillier key");
        }
        auto ped = paillier::NewPedersenSecret(*p, *q);
        if (!ped) return base::FailWrap(std::move(ped.error()), "cmp: keygen: ring-pedersen");
        return AuxSecret{std::make_shared<const paillier::PrivateKey>(std::move(*key)),
                         std::make_shared<const paillier::PedersenSecret>(std::move(*ped))};
    }
}

Outcome<KeygenResult> Keygen(const base::Context& ctx,
                             const KeygenOptions& opts,
                             Transport& transport,
                             const Session& s) {
    return detail::KeygenWithFault(ctx, opts, transport, s, detail::Fault{});
}

namespace detail {

Outcome<KeygenResult> KeygenWithFault(const base::Context& ctx,
                                      const KeygenOptions& opts,
                                      Transport& transport,
                                      const Session& s,
                                      Fault fault) {
    auto out = Ceremony(ctx, opts, transport, s, fault).Run();
    if (!out) transport.Abandon(s);
    return out;
}

}  // namespace detail

}  // namespace threshold::cmp
