#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/bls/bls.h"
#include "crypto/crypto.h"
#include "crypto/threshold/registry.h"
#include "signer/signer.h"
#include "support/bls_dealer.h"
#include "support/stub_scheme.h"

namespace {

using base::Bytes;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A scheme whose signature is the key share's bytes verbatim, so a test chooses the form the
// signer gets back. Shares and keys spelling a step's name make that step fail.
class EchoScheme final : public support::StubScheme {
    struct Value final : threshold::PublicKey,
                         threshold::KeyShare,
                         threshold::Signature,
                         threshold::SignatureShare {
        explicit Value(base::Bytes b) : bytes(std::move(b)) {}
        base::Bytes Bytes() const override { return bytes; }
        bool Equal(const threshold::PublicKey&) const override { return false; }
        threshold::SchemeID SchemeID() const override { return threshold::SchemeRingtail; }
        std::shared_ptr<const threshold::PublicKey> GroupKey() const override { return nullptr; }
        int Index() const override { return 0; }
        base::Bytes PublicShare() const override { return {}; }
        int Threshold() const override { return 1; }
        int TotalParties() const override { return 1; }
        base::Bytes bytes;
    };
    static bool is(const Bytes& b, std::string_view step) { return b == text(step); }

    class EchoSigner final : public threshold::Signer {
    public:
        explicit EchoSigner(Bytes b) : bytes_(std::move(b)) {}
        int Index() const override { return 0; }
        std::shared_ptr<const threshold::KeyShare> KeyShare() const override { return nullptr; }
        base::Result<threshold::Nonce> NonceGen(const base::Context&) const override {
            if (is(bytes_, "nonce")) return base::Failf("echo: no nonce");
            return threshold::Nonce{};
        }
        base::Bytes PublicShare() const override { return {}; }
        base::Result<std::shared_ptr<const threshold::SignatureShare>> SignShare(
            const base::Context&,
            base::ByteView,
            std::span<const int>,
            const std::shared_ptr<const threshold::NonceState>&) const override {
            if (is(bytes_, "share")) return base::Failf("echo: no share");
            return std::make_shared<const Value>(bytes_);
        }

    private:
        Bytes bytes_;
    };

    class EchoAggregator final : public threshold::Aggregator {
    public:
        base::Result<std::shared_ptr<const threshold::Signature>> Aggregate(
            const base::Context&,
            base::ByteView,
            std::span<const std::shared_ptr<const threshold::SignatureShare>> shares,
            std::span<const std::shared_ptr<const threshold::NonceCommitment>>) const override {
            if (shares.size() != 1) return base::Failf("echo: want one share");
            const Bytes b = shares[0]->Bytes();
            if (is(b, "aggregate")) return base::Failf("echo: no aggregate");
            return std::make_shared<const Value>(b);
        }
        std::shared_ptr<const threshold::PublicKey> GroupKey() const override { return nullptr; }
        base::Result<void> VerifyShare(base::ByteView,
                                       const threshold::SignatureShare&,
                                       base::ByteView) const override {
            return base::Ok();
        }
    };

public:
    EchoScheme() : StubScheme(threshold::SchemeRingtail, "echo") {}
    base::Result<std::shared_ptr<const threshold::Aggregator>> NewAggregator(
        std::shared_ptr<const threshold::PublicKey> key) const override {
        if (is(key->Bytes(), "aggregator")) return base::Failf("echo: no aggregator");
        return std::make_shared<const EchoAggregator>();
    }
    base::Result<std::shared_ptr<const threshold::Signer>> NewSigner(
        std::shared_ptr<const threshold::KeyShare> share) const override {
        if (is(share->Bytes(), "signer")) return base::Failf("echo: no signer");
        return std::make_shared<const EchoSigner>(share->Bytes());
    }
    base::Result<std::shared_ptr<const threshold::KeyShare>> ParseKeyShare(
        base::ByteView data) const override {
        if (data.empty()) return base::Failf("echo: empty share");
        return std::make_shared<const Value>(Bytes(data.begin(), data.end()));
    }
    base::Result<std::shared_ptr<const threshold::PublicKey>> ParsePublicKey(
        base::ByteView data) const override {
        if (data.empty()) return base::Failf("echo: empty key");
        return std::make_shared<const Value>(Bytes(data.begin(), data.end()));
    }
};

void registerEchoScheme() {
    static const bool once = (threshold::RegisterScheme(std::make_shared<EchoScheme>()), true);
    (void)once;
}

// 65 bytes ending in last.
Bytes recoverable(std::uint8_t last) {
    Bytes b(65, 0x11);
    b.back() = last;
    return b;
}

const base::Address kRecipient{0xaa, 0xbb};

TEST(NewThresholdSigner, ReportsTheFirstStepThatFails) {
    registerEchoScheme();
    const auto dealt = testsupport::DealBLS(2, 3, 7);
    struct Case {
        const char* name;
        int scheme;
        Bytes share;
        Bytes groupKey;
        const char* wantErr;
    };
    const Case cases[] = {
        {"CMP is not registered", threshold::SchemeCMP, dealt.Shares[0], dealt.GroupKey,
         "signer: get scheme CMP: threshold: scheme not registered"},
        {"9 names no scheme", 9, dealt.Shares[0], dealt.GroupKey,
         "signer: get scheme Unknown: threshold: scheme not registered"},
        {"131-byte share", threshold::SchemeBLS,
         Bytes(dealt.Shares[0].begin(), dealt.Shares[0].end() - 1), dealt.GroupKey,
         "signer: parse key share: threshold: data too short"},
        {"47-byte group key", threshold::SchemeBLS, dealt.Shares[0],
         Bytes(dealt.GroupKey.begin(), dealt.GroupKey.end() - 1),
         "signer: parse group key: threshold: invalid public key"},
        {"empty group key",
         threshold::SchemeBLS,
         dealt.Shares[0],
         {},
         "signer: parse group key: threshold: invalid public key"},
        {"scheme builds no signer", threshold::SchemeRingtail, text("signer"), text("k"),
         "signer: create signer: echo: no signer"},
        {"scheme builds no aggregator", threshold::SchemeRingtail, text("s"), text("aggregator"),
         "signer: create aggregator: echo: no aggregator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = signer::NewThresholdSigner(static_cast<threshold::SchemeID>(c.scheme), c.share,
                                            c.groupKey);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().Message(), c.wantErr);
    }
}

TEST(ThresholdSigner, SignsWithTheBLSShareAndStandsForTheGroupKey) {
    const auto dealt = testsupport::DealBLS(2, 3, 8);
    auto s = signer::NewThresholdSigner(threshold::SchemeBLS, dealt.Shares[1], dealt.GroupKey);
    ASSERT_TRUE(s.has_value()) << s.error().Message();

    const base::Hash32 keyHash = crypto::Keccak256({dealt.GroupKey});
    EXPECT_EQ(base::HexEncode(s->Address()), base::HexEncode(base::ByteView(keyHash).subspan(12)));

    const auto secret = bls::SecretKeyFromBytes(base::ByteView(dealt.Shares[1]).subspan(0, 32));
    const base::Hash32 digest = signer::AttestationDigest(signer::PackDeposit(1, 2, kRecipient, 3));
    const Bytes want = bls::SignatureToBytes(bls::Sign(secret->get(), digest)->get());
    auto sig = s->SignDeposit(1, 2, kRecipient, 3);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_EQ(sig->size(), 96u);
    EXPECT_EQ(base::HexEncode(*sig), base::HexEncode(want));

    auto tx = s->SignTransaction(Bytes{0xc0}, 1);
    ASSERT_FALSE(tx.has_value());
    EXPECT_EQ(tx.error().Message(),
              "signer: transaction signing requires single-key mode (use Relay.txKey for "
              "threshold)");
}

TEST(ThresholdSigner, MovesTheRecoveryIdOfA65ByteSignatureOnly) {
    registerEchoScheme();
    Bytes longer = recoverable(1);
    longer.push_back(1);
    struct Case {
        const char* name;
        Bytes sig;
        Bytes want;
    };
    const Case cases[] = {
        {"recovery id 1", recoverable(1), recoverable(28)},
        {"recovery id 0", recoverable(0), recoverable(27)},
        {"26 is still below", recoverable(26), recoverable(53)},
        {"28 stays", recoverable(28), recoverable(28)},
        {"27 stays", recoverable(27), recoverable(27)},
        {"64 bytes pass unchanged", Bytes(64, 1), Bytes(64, 1)},
        {"66 bytes pass unchanged", longer, longer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = signer::NewThresholdSigner(threshold::SchemeRingtail, c.sig, text("k"));
        ASSERT_TRUE(s.has_value()) << s.error().Message();
        auto sig = s->SignBacking(1, 2, 3);
        ASSERT_TRUE(sig.has_value()) << sig.error().Message();
        EXPECT_EQ(base::HexEncode(*sig), base::HexEncode(c.want));
    }
}

TEST(ThresholdSigner, WrapsTheSchemesSigningErrors) {
    registerEchoScheme();
    struct Case {
        const char* share;
        const char* wantErr;
    };
    const Case cases[] = {
        {"nonce", "signer: nonce gen: echo: no nonce"},
        {"share", "signer: sign share: echo: no share"},
        {"aggregate", "signer: aggregate: echo: no aggregate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        auto s = signer::NewThresholdSigner(threshold::SchemeRingtail, text(c.share), text("k"));
        ASSERT_TRUE(s.has_value()) << s.error().Message();
        auto sig = s->SignDeposit(1, 2, kRecipient, 3);
        ASSERT_FALSE(sig.has_value());
        EXPECT_EQ(sig.error().Message(), c.wantErr);
    }
}

// A hook that answers from a script and notes what it was told.
class ScriptedHook final : public signer::ThresholdHook {
public:
    using Answer = base::Result<std::optional<Bytes>>;
    explicit ScriptedHook(std::vector<Answer> answers) : answers_(std::move(answers)) {}
    Answer Begin(base::ByteView message, const base::Hash32& digest) override {
        message_.assign(message.begin(), message.end());
        digest_ = digest;
        return next();
    }
    Answer Again(const base::Hash32& digest, const base::Error& err) override {
        EXPECT_EQ(digest, digest_);
        errors_.push_back(err.Message());
        return next();
    }
    void Done(const base::Hash32& digest, base::ByteView sig) override {
        EXPECT_EQ(digest, digest_);
        done_.emplace_back(sig.begin(), sig.end());
    }

    Bytes message_;
    base::Hash32 digest_{};
    std::vector<std::string> errors_;
    std::vector<Bytes> done_;

private:
    Answer next() {
        Answer a = std::move(answers_.at(step_++));
        return a;
    }
    std::vector<Answer> answers_;
    std::size_t step_ = 0;
};

// The hook sees the message and its digest first; then each of its answers decides: the
// scheme's calls, a signature made without this node, or a refusal; failed attempts go back
// to it with their error.
TEST(ThresholdSigner, TheHookDecidesEachAttempt) {
    registerEchoScheme();
    using Answer = ScriptedHook::Answer;
    const Answer sign = std::optional<Bytes>{};
    const Answer elsewhere = std::optional<Bytes>{recoverable(28)};
    const Answer refuse = base::Failf("cosign: no");
    struct Case {
        const char* name;
        const char* share;
        std::vector<Answer> answers;
        std::string want;  // hex of the signature, or the error
        std::size_t failed, done;
    };
    const Case cases[] = {
        {"one attempt", "ok", {sign}, base::HexEncode(text("ok")), 0, 1},
        {"a signature made elsewhere", "ok", {elsewhere}, base::HexEncode(recoverable(28)), 0, 0},
        {"refused at once", "ok", {refuse}, "signer: cosign: cosign: no", 0, 0},
        {"attempts until the hook stops",
         "share",
         {sign, sign, refuse},
         "signer: cosign: cosign: no",
         2,
         0},
        {"a failure, then a signature made elsewhere",
         "nonce",
         {sign, elsewhere},
         base::HexEncode(recoverable(28)),
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hook = std::make_shared<ScriptedHook>(c.answers);
        auto s =
            signer::NewThresholdSigner(threshold::SchemeRingtail, text(c.share), text("k"), hook);
        ASSERT_TRUE(s.has_value()) << s.error().Message();
        auto sig = s->SignDeposit(1, 2, kRecipient, 3);
        EXPECT_EQ(sig ? base::HexEncode(*sig) : sig.error().Message(), c.want);
        const Bytes message = signer::PackDeposit(1, 2, kRecipient, base::BigInt(3));
        EXPECT_EQ(hook->message_, message);
        EXPECT_EQ(hook->digest_, signer::AttestationDigest(message));
        EXPECT_EQ(hook->errors_.size(), c.failed);
        EXPECT_EQ(hook->done_.size(), c.done);
    }
}

}  // namespace
