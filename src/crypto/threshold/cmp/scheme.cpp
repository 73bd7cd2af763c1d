#include "crypto/threshold/cmp/scheme.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/threshold/registry.h"

namespace threshold::cmp {

const base::Error ErrNoTransport = base::Error::Sentinel("cmp: no transport to the other parties");
const base::Error ErrPresignatureUsed =
    base::Error::Sentinel("cmp: presignature unknown or already used");

namespace {

namespace zk = crypto::zk;

const base::Error ErrNotSupported =
    base::Error::Sentinel("cmp: operation not offered by this scheme");

std::mutex factoryMu;
TransportFactory& factory() {
    static TransportFactory f;
    return f;
}

base::Error abortError(Abort a) {
    return std::move(a.Err);
}

// The commitment: the session and R, for the caller that aggregates.
class CmpCommitment final : public NonceCommitment {
public:
    CmpCommitment(int party, base::Bytes sid, zk::Point r)
        : party_(party), sid_(std::move(sid)), r_(r) {}
    base::Bytes Bytes() const override {
        base::Bytes out = sid_;
        const auto enc = r_.Encode();
        out.insert(out.end(), enc.begin(), enc.end());
        return out;
    }
    int FromParty() const override { return party_; }
    const zk::Point& R() const { return r_; }

private:
    int party_;
    base::Bytes sid_;
    zk::Point r_;
};

// The handle of a presignature in its signer's memory: no secret.
class CmpNonceHandle final : public NonceState {
public:
    CmpNonceHandle(int party, std::uint64_t handle) : party_(party), handle_(handle) {}
    base::Bytes Bytes() const override {
        base::Bytes out;
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(handle_ >> shift));
        }
        return out;
    }
    int FromParty() const override { return party_; }
    std::uint64_t Handle() const { return handle_; }

private:
    int party_;
    std::uint64_t handle_;
};

// Every signer's checked σ for one digest.
class CmpSignatureShare final : public threshold::SignatureShare {
public:
    CmpSignatureShare(int index, SignatureParts parts) : index_(index), parts_(std::move(parts)) {}
    // u16 index ‖ R (33) ‖ digest (32) ‖ u16 count ‖ count × (u16 party ‖ σ, 32 bytes).
    base::Bytes Bytes() const override {
        base::Bytes out;
        out.push_back(static_cast<std::uint8_t>(index_ >> 8));
        out.push_back(static_cast<std::uint8_t>(index_));
        const auto r = parts_.R.Encode();
        out.insert(out.end(), r.begin(), r.end());
        out.insert(out.end(), parts_.Digest.begin(), parts_.Digest.end());
        out.push_back(static_cast<std::uint8_t>(parts_.Sigma.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(parts_.Sigma.size()));
        for (const auto& [j, sigma] : parts_.Sigma) {
            out.push_back(static_cast<std::uint8_t>(j >> 8));
            out.push_back(static_cast<std::uint8_t>(j));
            sigma.AppendFixed(out, 32);
        }
        return out;
    }
    int Index() const override { return index_; }
    threshold::SchemeID SchemeID() const override { return SchemeCMP; }
    const SignatureParts& Parts() const { return parts_; }

private:
    int index_;
    SignatureParts parts_;
};

class CmpSignature final : public threshold::Signature {
public:
    explicit CmpSignature(base::Bytes b) : b_(std::move(b)) {}
    base::Bytes Bytes() const override { return b_; }
    threshold::SchemeID SchemeID() const override { return SchemeCMP; }

private:
    base::Bytes b_;
};

}  // namespace

void SetTransportFactory(TransportFactory f) {
    std::lock_guard lock(factoryMu);
    factory() = std::move(f);
}

base::Bytes GroupKey::Bytes() const {
    const auto b = EncodeGroupKey(p_);
    return base::Bytes(b.begin(), b.end());
}

bool GroupKey::Equal(const threshold::PublicKey& other) const {
    const auto* o = dynamic_cast<const GroupKey*>(&other);
    return o != nullptr && o->p_ == p_;
}

std::shared_ptr<const threshold::PublicKey> KeyShare::GroupKey() const {
    return std::make_shared<const cmp::GroupKey>(share_->GroupKey);
}

base::Bytes KeyShare::PublicShare() const {
    const auto b = share_->Self().PublicShare.Encode();
    return base::Bytes(b.begin(), b.end());
}

std::uint64_t PresignaturePool::Put(Session s, Presignature p) {
    std::lock_guard lock(mu_);
    const std::uint64_t h = next_++;
    items_.emplace(h, std::make_pair(std::move(s), std::move(p)));
    return h;
}

std::optional<std::pair<Session, Presignature>> PresignaturePool::Take(std::uint64_t handle) {
    std::lock_guard lock(mu_);
    auto it = items_.find(handle);
    if (it == items_.end()) return std::nullopt;
    auto out = std::move(it->second);
    items_.erase(it);
    return out;
}

base::Result<Nonce> Signer::NonceGen(const base::Context& ctx) const {
    auto session = transport_->Open(ctx);
    if (!session) return base::FailWrap(std::move(session.error()), "cmp: open session");
    std::optional<Presignature> ready;
    if (auto* source = dynamic_cast<PreparedSource*>(transport_.get()); source != nullptr) {
        auto got = source->Prepared(*session);
        if (!got) return base::FailWrap(std::move(got.error()), "cmp: prepared presignature");
        ready = std::move(*got);
    }
    if (!ready) {
        auto presig = Presign(ctx, *share_->Value(), *transport_, *session);
        if (!presig) {
            if (presig.error().Party >= 0) transport_->Blame(*session, presig.error().Party);
            return base::FailWrap(abortError(std::move(presig.error())), "cmp: presign");
        }
        ready = std::move(*presig);
    }
    auto& presig = ready;
    auto c = std::make_shared<const CmpCommitment>(Index(), presig->SessionID, presig->R);
    const std::uint64_t h = pool_.Put(std::move(*session), std::move(*presig));
    return Nonce{c, std::make_shared<const CmpNonceHandle>(Index(), h)};
}

base::Result<std::shared_ptr<const threshold::SignatureShare>> Signer::SignShare(
    const base::Context& ctx,
    base::ByteView message,
    std::span<const int> signers,
    const std::shared_ptr<const NonceState>& nonce) const {
    if (message.size() != 32) return base::Failf("cmp: sign: message must be a 32-byte digest");
    if (std::find(signers.begin(), signers.end(), Index()) == signers.end()) {
        return base::Failf("cmp: sign: party {} is not among the signers", Index());
    }
    const auto* handle = dynamic_cast<const CmpNonceHandle*>(nonce.get());
    if (handle == nullptr || handle->FromParty() != Index()) {
        return base::Fail(ErrPresignatureUsed);
    }
    auto taken = pool_.Take(handle->Handle());
    if (!taken) return base::Fail(ErrPresignatureUsed);
    base::Hash32 digest{};
    std::copy(message.begin(), message.end(), digest.begin());
    auto parts = SignRound(ctx, *transport_, taken->first, std::move(taken->second), digest);
    if (!parts) {
        if (parts.error().Party >= 0) transport_->Blame(taken->first, parts.error().Party);
        return base::Fail(abortError(std::move(parts.error())));
    }
    // A σ that its presignature does not give is named here, while the session is at hand, so
    // that the transport can leave its sender out of the next attempt; the aggregator's own
    // check then finds nothing new.
    if (auto sig = Combine(*parts, share_->Value()->GroupKey); !sig) {
        if (sig.error().Party >= 0) transport_->Blame(taken->first, sig.error().Party);
        return base::Fail(abortError(std::move(sig.error())));
    }
    return std::make_shared<const CmpSignatureShare>(Index(), std::move(*parts));
}

base::Result<std::shared_ptr<const threshold::Signature>> Aggregator::Aggregate(
    const base::Context&,
    base::ByteView message,
    std::span<const std::shared_ptr<const threshold::SignatureShare>> shares,
    std::span<const std::shared_ptr<const NonceCommitment>> commitments) const {
    if (shares.size() != 1 || commitments.size() != 1) {
        return base::Failf("cmp: aggregate: one share and its commitment expected");
    }
    const auto* share = dynamic_cast<const CmpSignatureShare*>(shares[0].get());
    const auto* c = dynamic_cast<const CmpCommitment*>(commitments[0].get());
    if (share == nullptr) return base::Fail(ErrInvalidSignatureShare);
    if (c == nullptr || !(c->R() == share->Parts().R) ||
        !std::equal(message.begin(), message.end(), share->Parts().Digest.begin(),
                    share->Parts().Digest.end())) {
        return base::Fail(base::Wrap(ErrInvalidSignatureShare,
                                     "cmp: aggregate: share of another commitment or message"));
    }
    auto sig = Combine(share->Parts(), key_->Point());
    if (!sig) return base::Fail(abortError(std::move(sig.error())));
    return std::make_shared<const CmpSignature>(base::Bytes(sig->begin(), sig->end()));
}

base::Result<void> Aggregator::VerifyShare(base::ByteView,
                                           const threshold::SignatureShare&,
                                           base::ByteView) const {
    return base::Fail(ErrNotSupported);
}

base::Result<std::shared_ptr<const threshold::Aggregator>> Scheme::NewAggregator(
    std::shared_ptr<const threshold::PublicKey> groupKey) const {
    auto key = std::dynamic_pointer_cast<const GroupKey>(groupKey);
    if (!key) return base::Fail(ErrInvalidPublicKey);
    return std::make_shared<const Aggregator>(std::move(key));
}

base::Result<std::unique_ptr<DKG>> Scheme::NewDKG(const DKGConfig&) const {
    return base::Fail(ErrNotSupported);
}

base::Result<std::shared_ptr<const threshold::Signer>> Scheme::NewSigner(
    std::shared_ptr<const threshold::KeyShare> share) const {
    auto s = std::dynamic_pointer_cast<const KeyShare>(share);
    if (!s) return base::Fail(ErrInvalidKeyShare);
    TransportFactory f;
    {
        std::lock_guard lock(factoryMu);
        f = factory();
    }
    if (!f) return base::Fail(ErrNoTransport);
    auto transport = f(s->Value());
    if (!transport) return base::FailWrap(std::move(transport.error()), "cmp: transport");
    if ((*transport)->Self() != s->Index()) return base::Fail(ErrNoTransport);
    return std::make_shared<const Signer>(std::move(s), std::move(*transport));
}

base::Result<std::unique_ptr<TrustedDealer>> Scheme::NewTrustedDealer(const DealerConfig&) const {
    return base::Fail(ErrNotSupported);
}

base::Result<std::shared_ptr<const Verifier>> Scheme::NewVerifier(
    std::shared_ptr<const threshold::PublicKey>) const {
    return base::Fail(ErrNotSupported);
}

base::Result<std::shared_ptr<const threshold::KeyShare>> Scheme::ParseKeyShare(
    base::ByteView data) const {
    auto s = ParseShare(data);
    if (!s) return base::Fail(std::move(s.error()));
    return std::make_shared<const KeyShare>(std::make_shared<const Share>(std::move(*s)));
}

base::Result<std::shared_ptr<const threshold::PublicKey>> Scheme::ParsePublicKey(
    base::ByteView data) const {
    auto p = ParseGroupKey(data);
    if (!p) return base::Fail(std::move(p.error()));
    return std::make_shared<const GroupKey>(*p);
}

base::Result<std::shared_ptr<const threshold::Signature>> Scheme::ParseSignature(
    base::ByteView data) const {
    if (data.size() != kSignatureSize || data[64] > 1) return base::Fail(ErrDataTooShort);
    return std::make_shared<const CmpSignature>(base::Bytes(data.begin(), data.end()));
}

base::Result<std::shared_ptr<const threshold::SignatureShare>> Scheme::ParseSignatureShare(
    base::ByteView) const {
    return base::Fail(ErrNotSupported);
}

void RegisterThisScheme() {
    RegisterScheme(std::make_shared<const Scheme>());
}

namespace {

// Runs while the process starts, before main; the object library is linked straight into each
// executable, so the linker keeps this unreferenced initialiser.
[[maybe_unused]] const bool kRegistered = (RegisterThisScheme(), true);

}  // namespace

}  // namespace threshold::cmp
