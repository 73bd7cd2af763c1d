#include <gtest/gtest.h>

#include <functional>

#include "crypto/keccak.h"
#include "crypto/paillier/params.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/cmp/cmp_replay.h"
#include "crypto/threshold/cmp/messages.h"
#include "crypto/threshold/cmp/presign_internal.h"
#include "support/memory_router.h"

// A router that tampers with one party's messages, driven by a table of (round, field,
// tampering): every honest party must abort and name that party. The tampering party signs
// what it sends, as a misbehaving co-signer can; what it cannot sign names nobody. A case replays
// one recorded session (cmp_replay.h): the parties it checks run live, the others are played back,
// the culprit's messages through the tampering.
namespace {

namespace cmp = threshold::cmp;
namespace bn = crypto::bn;
namespace zk = crypto::zk;

constexpr int kCulprit = 1;

bn::Int plusOne(const bn::Int& v) {
    return v + bn::Int::FromU64(1);
}
zk::Point moved(const zk::Point& p) {
    return p + zk::Point::Generator();
}
// A message that differs from b in its last byte.
base::Bytes plusOneByte(base::Bytes b) {
    b.back() ^= 0x01;
    return b;
}
base::Bytes flipped(base::Bytes b) {
    b[b.size() / 2] ^= 0x01;
    return b;
}
cmp::Hash flippedHash(cmp::Hash h) {
    h[0] ^= 0x01;
    return h;
}
void flipFirstSig(std::vector<cmp::SignedPart>& echo) {
    echo.at(0).Sig = flipped(echo.at(0).Sig);
}

using cmptest::Tamper;

// What the messages of a session of the dealing d depend on besides the code.
base::Bytes dealingBytes(const cmp::Dealt& d) {
    base::Bytes out;
    for (const auto& share : d.Shares)
        out.insert(out.end(), share.begin(), share.end());
    out.insert(out.end(), d.GroupKey.begin(), d.GroupKey.end());
    return out;
}

// The session of signers recorded as name, in which each presigns by presign (cmp::Presign when
// null) and signs digest, replayed with the parties of live running and the others played back
// over ends made by played; what each live party ends with.
std::map<int, cmptest::PartyResult> replayedSession(const std::string& name,
                                                    const cmp::Dealt& d,
                                                    const std::vector<int>& signers,
                                                    const base::Hash32& digest,
                                                    const cmptest::PresignFn& presign,
                                                    const std::vector<int>& live,
                                                    const cmptest::PlayedEnd& played) {
    std::map<int, cmptest::PartyResult> out;
    for (int i : signers)
        out[i];
    const cmptest::PartyBody body = [&](int i, cmp::Transport& tr) {
        out.at(i) = cmptest::RunParty(d, i, tr, digest, true, presign);
    };
    const cmptest::Recording& rec = cmptest::Recorded(name, signers, dealingBytes(d), body);
    for (auto& [i, r] : out)
        r = {};
    cmptest::Replay(rec, name, live, body, played);
    return out;
}

// The culprit's end of a replay of the honest session of three signers, tampered with by
// tamper in round, on its messages to onlyTo or to everyone (−1).
cmptest::PlayedEnd culpritTampered(int round, const Tamper& tamper, int onlyTo) {
    return [=](int i, std::shared_ptr<cmp::Transport> inner) -> std::shared_ptr<cmp::Transport> {
        if (i != kCulprit) return inner;
        return std::make_shared<cmptest::TamperingEnd>(std::move(inner), round, tamper, onlyTo);
    };
}

const base::Hash32 kDigest = crypto::Keccak256({base::ByteView()});

std::map<int, cmptest::PartyResult> honestSessionTampered(int round,
                                                          const Tamper& tamper,
                                                          int onlyTo) {
    return replayedSession("presign-3of3", cmptest::Dealing(3, 3), {0, 1, 2}, kDigest, nullptr,
                           {0, 2}, culpritTampered(round, tamper, onlyTo));
}

// kSilent: the culprit, whose own sums hold, signs on while the others identify; it never shows
// them anything, and they abort naming no one once it leaves.
enum class Blame { kCulprit, kSilent };

struct FaultCase {
    const char* name;
    int round;
    Tamper tamper;
    Blame blame;
};

const auto r1 = [](auto edit) {
    return cmptest::TamperAs<cmp::Round1Message>(cmp::DecodeRound1, edit);
};
const auto r2 = [](auto edit) {
    return cmptest::TamperAs<cmp::Round2Message>(cmp::DecodeRound2, edit);
};
const auto r3 = [](auto edit) {
    return cmptest::TamperAs<cmp::Round3Message>(cmp::DecodeRound3, edit);
};
const auto r4 = [](auto edit) {
    return cmptest::TamperAs<cmp::SignMessage>(cmp::DecodeSign, edit);
};
const auto r7 = [](auto edit) {
    return cmptest::TamperAs<cmp::PresignEchoMessage>(cmp::DecodePresignEcho, edit);
};

// clang-format off
const FaultCase kFaults[] = {
    {"R1K",        1, r1([](cmp::Round1Message& m) { m.K = plusOne(m.K); }), Blame::kCulprit},
    {"R1G",        1, r1([](cmp::Round1Message& m) { m.G = plusOne(m.G); }), Blame::kCulprit},
    {"R1EncProof", 1, r1([](cmp::Round1Message& m) { m.EncProof = flipped(m.EncProof); }), Blame::kCulprit},
    {"R1Garbage",  1, [](base::ByteView in) { return base::Bytes(in.begin(), in.end() - 1); }, Blame::kCulprit},
    {"R1PartSig",  1, r1([](cmp::Round1Message& m) { m.PartSig = flipped(m.PartSig); }), Blame::kCulprit},
    {"R2Gamma",    2, r2([](cmp::Round2Message& m) { m.Gamma = moved(m.Gamma); }), Blame::kCulprit},
    {"R2EchoSig",  2, r2([](cmp::Round2Message& m) { flipFirstSig(m.Echo); }), Blame::kCulprit},
    {"R2EchoPart", 2, r2([](cmp::Round2Message& m) { m.Echo.at(0).Part = flipped(m.Echo.at(0).Part); }), Blame::kCulprit},
    {"R2EchoNone", 2, r2([](cmp::Round2Message& m) { m.Echo.clear(); }), Blame::kCulprit},
    {"R2D",        2, r2([](cmp::Round2Message& m) { m.D = plusOne(m.D); }), Blame::kCulprit},
    {"R2F",        2, r2([](cmp::Round2Message& m) { m.F = plusOne(m.F); }), Blame::kCulprit},
    {"R2DHat",     2, r2([](cmp::Round2Message& m) { m.DHat = plusOne(m.DHat); }), Blame::kCulprit},
    {"R2FHat",     2, r2([](cmp::Round2Message& m) { m.FHat = plusOne(m.FHat); }), Blame::kCulprit},
    {"R2AffG",     2, r2([](cmp::Round2Message& m) { m.AffG = flipped(m.AffG); }), Blame::kCulprit},
    {"R2AffGHat",  2, r2([](cmp::Round2Message& m) { m.AffGHat = flipped(m.AffGHat); }), Blame::kCulprit},
    {"R2LogStar",  2, r2([](cmp::Round2Message& m) { m.LogStar = flipped(m.LogStar); }), Blame::kCulprit},
    {"R2Swapped",  2, r2([](cmp::Round2Message& m) { std::swap(m.AffG, m.AffGHat); }), Blame::kCulprit},
    {"R3Delta",    3, r3([](cmp::Round3Message& m) { m.Delta = bn::Mod(plusOne(m.Delta), crypto::paillier::CurveOrder()); }), Blame::kSilent},
    {"R3DeltaOutOfRange", 3, r3([](cmp::Round3Message& m) { m.Delta = m.Delta + crypto::paillier::CurveOrder(); }), Blame::kCulprit},
    {"R3BigDelta", 3, r3([](cmp::Round3Message& m) { m.BigDelta = moved(m.BigDelta); }), Blame::kCulprit},
    {"R3S",        3, r3([](cmp::Round3Message& m) { m.S = moved(m.S); }), Blame::kSilent},
    {"R3EchoSig",  3, r3([](cmp::Round3Message& m) { flipFirstSig(m.Echo); }), Blame::kCulprit},
    {"R3PartSig",  3, r3([](cmp::Round3Message& m) { m.PartSig = flipped(m.PartSig); }), Blame::kCulprit},
    {"EchoR3Sig",  7, r7([](cmp::PresignEchoMessage& m) { flipFirstSig(m.Echo); }), Blame::kCulprit},
    {"EchoR3Twice", 7, r7([](cmp::PresignEchoMessage& m) { m.Echo.push_back(m.Echo.at(0)); }), Blame::kCulprit},
    {"R3LogStar",  3, r3([](cmp::Round3Message& m) { m.LogStar = flipped(m.LogStar); }), Blame::kCulprit},
    {"SignSigma",  4, r4([](cmp::SignMessage& m) { m.Sigma = bn::Mod(plusOne(m.Sigma), crypto::paillier::CurveOrder()); }), Blame::kCulprit},
    {"SignEcho",   4, r4([](cmp::SignMessage& m) { m.Echo = flippedHash(m.Echo); }), Blame::kCulprit},
};
// clang-format on

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class CmpFault : public testing::TestWithParam<FaultCase> {};

TEST_P(CmpFault, HonestPartiesAbortAndNameTheCulprit) {
    const FaultCase& c = GetParam();
    auto results = honestSessionTampered(c.round, c.tamper, -1);
    for (int i : {0, 1, 2}) {
        if (i == kCulprit) continue;
        SCOPED_TRACE(testing::Message() << "honest party " << i);
        const auto& r = results.at(i);
        ASSERT_FALSE(r.Signature);
        ASSERT_TRUE(r.Abort);
        if (c.blame == Blame::kCulprit) {
            EXPECT_EQ(r.Abort->Party, kCulprit) << r.Abort->Err.Message();
            EXPECT_TRUE(r.Abort->Err.Is(cmp::ErrMisbehaved));
        } else {
            EXPECT_EQ(r.Abort->Party, -1) << r.Abort->Err.Message();
            EXPECT_TRUE(r.Abort->Err.Is(cmp::ErrSessionAbandoned)) << r.Abort->Err.Message();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CmpFault, testing::ValuesIn(kFaults), [](const auto& info) {
    return std::string(info.param.name);
});

// Presigning in which party faulty presigns with fault, the others honestly.
cmptest::PresignFn faultyAt(int faulty, cmp::detail::Fault fault) {
    return [=](int i, const cmp::Share& share, cmp::Transport& tr, const cmp::Session& s) {
        return cmp::detail::PresignWithFault(base::Context::Background(), share, tr, s,
                                             i == faulty ? fault : cmp::detail::Fault{});
    };
}

// A session that reaches the identification: party faulty presigns with fault, the others
// honestly.
std::map<int, cmptest::PartyResult> identifyingSession(const cmp::Dealt& d,
                                                       const std::vector<int>& signers,
                                                       int faulty,
                                                       cmp::detail::Fault fault) {
    auto router = std::make_shared<support::MemoryRouter>(signers);
    return cmptest::RunSession(d, router, signers, base::Hash32{}, true, nullptr,
                               faultyAt(faulty, fault));
}

void expectNamed(const cmptest::PartyResult& r, int party, const std::string& what) {
    ASSERT_FALSE(r.Signature);
    ASSERT_TRUE(r.Abort);
    EXPECT_EQ(r.Abort->Party, party) << r.Abort->Err.Message();
    EXPECT_TRUE(r.Abort->Err.Is(cmp::ErrMisbehaved));
    EXPECT_NE(r.Abort->Err.Message().find(what), std::string::npos) << r.Abort->Err.Message();
}

// A party whose arithmetic is wrong while each of its messages is consistent with its proofs:
// only the sums fail, and the identification names it.
struct WrongSumCase {
    const char* name;
    cmp::detail::Fault fault;
    const char* want;
    int t = 3;
    std::vector<int> signers = {0, 1, 2};
};

const WrongSumCase kWrongSums[] = {
    {"Delta", {cmp::detail::FaultKind::kDelta, -1}, "decryption proof for δ"},
    {"ChiAndS", {cmp::detail::FaultKind::kChi, -1}, "decryption proof for S"},
    // Party 2 sees its own ciphertexts misstated; party 0 settles the dispute by the culprit's
    // proofs of round 2.
    {"SentD", {cmp::detail::FaultKind::kSentD, 2}, "states other ciphertexts"},
    // Two signers of a 2-of-3 key: no third party, every link is with the verifier.
    {"SentDTwoSigners", {cmp::detail::FaultKind::kSentD, 2}, "states other ciphertexts", 2, {1, 2}},
    {"ChiTwoSigners", {cmp::detail::FaultKind::kChi, -1}, "decryption proof for S", 2, {1, 2}},
};

void PrintTo(const WrongSumCase& c, std::ostream* os) {
    *os << c.name;
}

class CmpWrongSums : public testing::TestWithParam<WrongSumCase> {};

TEST_P(CmpWrongSums, IdentificationNamesTheParty) {
    const WrongSumCase& c = GetParam();
    auto results = identifyingSession(cmptest::Dealing(c.t, 3), c.signers, kCulprit, c.fault);
    for (int i : c.signers) {
        if (i == kCulprit) continue;
        SCOPED_TRACE(testing::Message() << "honest party " << i);
        expectNamed(results.at(i), kCulprit, c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CmpWrongSums, testing::ValuesIn(kWrongSums), [](const auto& info) {
    return std::string(info.param.name);
});

const auto r5 = [](auto edit) {
    return cmptest::TamperAs<cmp::IdentifyMessage>(cmp::DecodeIdentify, edit);
};

// The culprit's showing tampered with, field by field, in a session that party 2's wrong δ_2
// sends to identification: party 0 checks the culprit's showing before party 2's and names it.
// The culprit's links: index 0 is party 0, index 1 party 2.
struct ShowingCase {
    const char* name;
    Tamper tamper;
    const char* want;
};

const ShowingCase kShowings[] = {
    {"H", r5([](cmp::IdentifyMessage& m) { m.H = plusOne(m.H); }), "multiplication proof for H"},
    {"HHat", r5([](cmp::IdentifyMessage& m) { m.HHat = plusOne(m.HHat); }),
     "multiplication proof for Ĥ"},
    {"SentDToParty0", r5([](cmp::IdentifyMessage& m) { m.Sent[0].D = plusOne(m.Sent[0].D); }),
     "states other ciphertexts than it sent"},
    {"SentFToParty2", r5([](cmp::IdentifyMessage& m) { m.Sent[1].F = plusOne(m.Sent[1].F); }),
     "affine proof for party 2"},
    {"SentProofForParty2", r5([](cmp::IdentifyMessage& m) {
         // Party 2's own copy carries no proof about its link.
         if (!m.Sent[1].AffGHat.empty()) m.Sent[1].AffGHat = flipped(m.Sent[1].AffGHat);
     }),
     "affine proof for party 2"},
    {"ReceivedFHatFromParty0",
     r5([](cmp::IdentifyMessage& m) { m.Received[0].FHat = plusOne(m.Received[0].FHat); }),
     "states other ciphertexts than it received"},
    {"ReceivedDFromParty2",
     r5([](cmp::IdentifyMessage& m) { m.Received[1].D = plusOne(m.Received[1].D); }),
     "claims ciphertexts from party 2 that party did not prove"},
    {"DecDelta", r5([](cmp::IdentifyMessage& m) { m.DecDelta = flipped(m.DecDelta); }),
     "decryption proof for δ"},
    {"DecChi", r5([](cmp::IdentifyMessage& m) { m.DecChi = flipped(m.DecChi); }),
     "decryption proof for S"},
    {"LinkShort", r5([](cmp::IdentifyMessage& m) { m.Received.pop_back(); }),
     "links of another signer set"},
    {"Truncated", [](base::ByteView in) { return base::Bytes(in.begin(), in.end() - 1); },
     "identification: "},
};

void PrintTo(const ShowingCase& c, std::ostream* os) {
    *os << c.name;
}

class CmpShowing : public testing::TestWithParam<ShowingCase> {};

TEST_P(CmpShowing, TamperedShowingNamesItsSender) {
    const ShowingCase& c = GetParam();
    // Only party 0's verdict counts: parties 1 and 2 are played back.
    auto results = replayedSession(
        "identify-3of3-delta-party2", cmptest::Dealing(3, 3), {0, 1, 2}, base::Hash32{},
        faultyAt(2, cmp::detail::Fault{cmp::detail::FaultKind::kDelta, -1}), {0},
        culpritTampered(5, c.tamper, -1));
    expectNamed(results.at(0), kCulprit, c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, CmpShowing, testing::ValuesIn(kShowings), [](const auto& info) {
    return std::string(info.param.name);
});

TEST(CmpFault, EquivocationInRoundOneNamesTheCulpritAtEveryHonestParty) {
    // The culprit signs party 2 a different G from party 0's: each sees the other show the part
    // it did not get, before any proof about G is checked.
    auto results =
        honestSessionTampered(1, r1([](cmp::Round1Message& m) { m.G = plusOne(m.G); }), 2);
    expectNamed(results.at(2), kCulprit,
                "round 1: signed two different parts for one round (shown by party 0)");
    expectNamed(results.at(0), kCulprit,
                "round 1: signed two different parts for one round (shown by party 2)");
}

// The culprit signs a second, valid message of a round for one peer (the fault seam): each
// honest party names exactly the culprit, through the copy another shows it or through the
// proofs of what it received.
struct EquivocationCase {
    const char* name;
    int t, n;
    std::vector<int> signers;
    cmp::detail::Fault fault;
    // Per honest signer, what it names the culprit for; null: it aborts naming no one. Signers
    // left out end with a signature.
    std::map<int, const char*> want;
};

const EquivocationCase kEquivocations[] = {
    {"OtherKThreeOfThree",
     3,
     3,
     {0, 1, 2},
     {cmp::detail::FaultKind::kOtherK, 2},
     {{0, "round 1: signed two different parts"}, {2, "round 1: signed two different parts"}}},
    {"OtherDeltaThreeOfThree",
     3,
     3,
     {0, 1, 2},
     {cmp::detail::FaultKind::kOtherDelta, 2},
     {{0, "round 3: signed two different parts"}, {2, "round 3: signed two different parts"}}},
    {"OtherKThreeOfFour",
     3,
     4,
     {0, 1, 3},
     {cmp::detail::FaultKind::kOtherK, 3},
     {{0, "round 1: signed two different parts"}, {3, "round 1: signed two different parts"}}},
    {"OtherDeltaThreeOfFour",
     3,
     4,
     {1, 2, 3},
     {cmp::detail::FaultKind::kOtherDelta, 3},
     {{2, "round 3: signed two different parts"}, {3, "round 3: signed two different parts"}}},
    // No third signer to show a copy: the culprit fails party 0's proofs over K′ and leaves.
    {"OtherKTwoOfThree", 2, 3, {0, 1}, {cmp::detail::FaultKind::kOtherK, 0}, {{0, nullptr}}},
    // Signing: party 2 holds a σ that does not fit the presignature, party 0 a signature.
    {"OtherSigmaThreeOfThree",
     3,
     3,
     {0, 1, 2},
     {cmp::detail::FaultKind::kOtherSigma, 2},
     {{2, "signing: σ does not match the presignature"}}},
};

void PrintTo(const EquivocationCase& c, std::ostream* os) {
    *os << c.name;
}

class CmpEquivocation : public testing::TestWithParam<EquivocationCase> {};

TEST_P(CmpEquivocation, HonestPartiesNameOnlyTheCulprit) {
    const EquivocationCase& c = GetParam();
    const cmp::Dealt& d = cmptest::Dealing(c.t, c.n);
    auto router = std::make_shared<support::MemoryRouter>(c.signers);
    const cmp::detail::Fault fault = c.fault;
    const cmptest::SignFn signRound = [&](int i, cmp::Transport& tr, const cmp::Session& s,
                                          cmp::Presignature p, const base::Hash32& digest) {
        return cmp::detail::SignRoundWithFault(base::Context::Background(), tr, s, std::move(p),
                                               digest,
                                               i == kCulprit ? fault : cmp::detail::Fault{});
    };
    auto results = cmptest::RunSession(d, router, c.signers, kDigest, true, nullptr,
                                       faultyAt(kCulprit, fault), signRound);
    for (int i : c.signers) {
        if (i == kCulprit) continue;
        SCOPED_TRACE(testing::Message() << "honest party " << i);
        auto want = c.want.find(i);
        if (want == c.want.end()) {
            EXPECT_TRUE(results.at(i).Signature)
                << (results.at(i).Abort ? results.at(i).Abort->Err.Message() : "");
            continue;
        }
        if (!want->second) {
            ASSERT_TRUE(results.at(i).Abort);
            EXPECT_EQ(results.at(i).Abort->Party, -1) << results.at(i).Abort->Err.Message();
            continue;
        }
        expectNamed(results.at(i), kCulprit, want->second);
    }
}

INSTANTIATE_TEST_SUITE_P(Table,
                         CmpEquivocation,
                         testing::ValuesIn(kEquivocations),
                         [](const auto& info) { return std::string(info.param.name); });

// Before each of its messages of one round the culprit's end slips in another, which proves
// nothing about the culprit: every honest party drops it and the session still signs.
class InjectingEnd final : public cmptest::ForwardingEnd {
public:
    using Inject = std::function<base::Bytes(
        cmp::Transport&, const cmp::Session&, int to, const base::Bytes& body)>;
    InjectingEnd(std::shared_ptr<cmp::Transport> inner, int round, Inject inject)
        : ForwardingEnd(std::move(inner)), round_(round), inject_(std::move(inject)) {}
    base::Result<void> Send(const base::Context& ctx,
                            const cmp::Session& s,
                            int to,
                            base::Bytes msg) override {
        if (msg.size() > 1 && msg[1] == round_) {
            const base::Bytes body = cmptest::unsealedBody(msg);
            if (auto ok = inner_->Send(ctx, s, to, inject_(*inner_, s, to, body)); !ok) return ok;
        }
        return inner_->Send(ctx, s, to, std::move(msg));
    }

private:
    int round_;
    Inject inject_;
};

base::Bytes sealed(cmp::Transport& tr, const cmp::Session& s, int to, base::Bytes body) {
    return cmp::detail::Seal(tr, s, to, std::move(body)).value();
}

struct InjectionCase {
    const char* name;
    int round;
    InjectingEnd::Inject inject;
};

const InjectionCase kInjections[] = {
    {"BadSignature", 2,
     [](cmp::Transport& tr, const cmp::Session& s, int to, const base::Bytes& body) {
         base::Bytes out = sealed(tr, s, to, plusOneByte(body));
         out[out.size() - 3] ^= 1;  // in the signature
         return out;
     }},
    {"OtherRound", 2,
     [](cmp::Transport& tr, const cmp::Session& s, int to, const base::Bytes& body) {
         base::Bytes other = body;
         other[1] = 3;
         return sealed(tr, s, to, other);
     }},
    {"OtherSession", 3,
     [](cmp::Transport& tr, const cmp::Session& s, int to, const base::Bytes& body) {
         cmp::Session other = s;
         other.ID.push_back('x');
         return sealed(tr, other, to, plusOneByte(body));
     }},
    {"OtherRecipient", 1,
     [](cmp::Transport& tr, const cmp::Session& s, int to, const base::Bytes& body) {
         return sealed(tr, s, to == 0 ? 2 : 0, plusOneByte(body));
     }},
    {"FirstVersion", 4,
     [](cmp::Transport& tr, const cmp::Session& s, int to, const base::Bytes& body) {
         base::Bytes old = body;
         old[0] = 1;
         return sealed(tr, s, to, old);
     }},
};

void PrintTo(const InjectionCase& c, std::ostream* os) {
    *os << c.name;
}

class CmpInjection : public testing::TestWithParam<InjectionCase> {};

TEST_P(CmpInjection, IsDroppedAndNamesNobody) {
    const InjectionCase& c = GetParam();
    auto results = replayedSession(
        "presign-3of3", cmptest::Dealing(3, 3), {0, 1, 2}, kDigest, nullptr, {0, 2},
        [&](int i, std::shared_ptr<cmp::Transport> inner) -> std::shared_ptr<cmp::Transport> {
            if (i != kCulprit) return inner;
            return std::make_shared<InjectingEnd>(std::move(inner), c.round, c.inject);
        });
    for (int i : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "honest party " << i);
        const auto& r = results.at(i);
        EXPECT_FALSE(r.Abort) << r.Abort->Err.Message();
        EXPECT_TRUE(r.Signature);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CmpInjection, testing::ValuesIn(kInjections), [](const auto& info) {
    return std::string(info.param.name);
});

}  // namespace
