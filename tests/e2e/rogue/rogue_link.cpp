#include "rogue_link.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/numbers.h"
#include "cosign/control.h"
#include "cosign/coordinator.h"
#include "cosign/plan.h"
#include "crypto/threshold/cmp/seal.h"
#include "crypto/threshold/cmp/share.h"
#include "signer/signer.h"

namespace rogue {
namespace {

namespace cmp = threshold::cmp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// clang-format off
constexpr std::pair<const char*, Mode> kModes[] = {
    {"protocol",           Mode::kProtocol},
    {"announce-invented",  Mode::kAnnounceInvented},
    {"announce-unrelated", Mode::kAnnounceUnrelated},
    {"announce-shared",    Mode::kAnnounceShared},
    {"announce-linefeed",  Mode::kAnnounceLinefeed},
    {"flood-frames",       Mode::kFloodFrames},
    {"flood-proposals",    Mode::kFloodProposals},
    {"flood-invitations",  Mode::kFloodInvitations},
    {"silent-backing",     Mode::kSilentBacking},
    {"backing-out-of-turn", Mode::kBackingOutOfTurn},
};
// clang-format on

constexpr auto kTick = 100ms;
constexpr int kPerTick = 6;              // proposals per digest, invitations per tick
constexpr std::size_t kMaxLearned = 16;  // digests the proposal flood keeps naming
constexpr int kMaxFramesPerTick = 64;    // per peer, should the link's queue never fill

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(sep, at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

base::Result<base::Address> parseAddress(const std::string& text) {
    base::Address a{};
    if (text.size() != 42 || text.rfind("0x", 0) != 0 ||
        base::HexDecodeTo(a, std::string_view(text).substr(2)) != 2 * a.size()) {
        return base::Failf("not an address: {}", text);
    }
    return a;
}

base::Result<Deposit> parseDeposit(const std::string& text) {
    auto f = split(text, ':');
    if (f.size() != 4) return base::Failf("want chain:nonce:recipient:amount, got {}", text);
    auto chain = base::ParseUint64Prefixed(f[0]);
    auto nonce = base::ParseUint64Prefixed(f[1]);
    auto to = parseAddress(f[2]);
    auto amount = base::ParseBigIntPrefixed(f[3]);
    if (!chain || !nonce || !to || !amount) return base::Failf("bad deposit {}", text);
    return Deposit{*chain, *nonce, *to, *amount};
}

std::optional<Mode> modeNamed(std::string_view name) {
    auto m = std::find_if(std::begin(kModes), std::end(kModes),
                          [&](const auto& p) { return name == p.first; });
    if (m == std::end(kModes)) return std::nullopt;
    return m->second;
}

const char* nameOf(Mode mode) {
    for (const auto& [name, m] : kModes)
        if (m == mode) return name;
    return "?";
}

base::Result<Options> parseEnv() {
    Options o;
    o.ArmFile = env("PLYTH_ROGUE_ARM");
    const std::string name = env("PLYTH_ROGUE");
    if (!name.empty() || o.ArmFile.empty()) {
        auto m = modeNamed(name);
        if (!m) return base::Failf("PLYTH_ROGUE: unknown mode {}", base::Quote(name));
        o.Kind = *m;
    }
    if (auto d = env("PLYTH_ROGUE_FOR"); !d.empty()) {
        auto parsed = base::ParseDuration(d);
        if (!parsed) return base::FailWrap(std::move(parsed.error()), "PLYTH_ROGUE_FOR");
        o.For = *parsed;
    }
    if (auto list = env("PLYTH_ROGUE_DEPOSITS"); !list.empty()) {
        for (const auto& item : split(list, ',')) {
            auto d = parseDeposit(item);
            if (!d) return base::FailWrap(std::move(d.error()), "PLYTH_ROGUE_DEPOSITS");
            o.Deposits.push_back(std::move(*d));
        }
    }
    o.UnrelatedTx = env("PLYTH_ROGUE_TX");
    if (auto b = env("PLYTH_ROGUE_BACKING"); !b.empty()) {
        auto f = split(b, ':');
        if (f.size() != 2) return base::Failf("PLYTH_ROGUE_BACKING: want chain:total, got {}", b);
        auto chain = base::ParseUint64Prefixed(f[0]);
        auto total = base::ParseBigIntPrefixed(f[1]);
        if (!chain || !total)
            return base::Failf("PLYTH_ROGUE_BACKING: want chain:total, got {}", b);
        o.BackingChainID = *chain;
        o.BackingTotal = *total;
    }
    return o;
}

base::Bytes randomBytes(std::size_t n) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    base::Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

std::uint32_t randomWord() {
    auto b = randomBytes(4);
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

std::string inventedHash() {
    return "0x" + base::HexEncode(randomBytes(32));
}

std::uint64_t unixNow() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool announcing(Mode m) {
    return m == Mode::kAnnounceInvented || m == Mode::kAnnounceUnrelated ||
           m == Mode::kAnnounceShared || m == Mode::kAnnounceLinefeed;
}

// Signer sets tried to find the one a message was sealed for: all of them up to this many
// parties.
constexpr int kMaxGarbledParties = 10;

// The protocol message of body with its last byte flipped and sealed anew with this node's key,
// as a co-signer that misbehaves would sign it: the session's signer set is the one its seal
// verifies under. body with its last byte flipped when none does.
base::Bytes garbled(const links::Link& link, int to, base::ByteView session, base::ByteView body) {
    base::Bytes bad(body.begin(), body.end());
    bad.back() ^= 1;
    auto split = cmp::SplitSealed(body);
    const int n = link.Parties(), self = link.Self();
    if (!split || split->first.size() < 2 || n > kMaxGarbledParties) return bad;
    const auto [msg, sig] = *split;
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        cmp::Session s{base::Bytes(session.begin(), session.end()), {}};
        for (int j = 0; j < n; ++j) {
            if ((mask >> j) & 1) s.Signers.push_back(j);
        }
        if (((mask >> self) & 1) == 0 || s.Signers.size() < 2 ||
            !link.VerifyFrom(self, cmp::MessageToSign(s, msg[1], self, to, msg), sig)) {
            continue;
        }
        base::Bytes edited(msg.begin(), msg.end());
        edited.back() ^= 1;
        auto resigned = link.SignWithKey(cmp::MessageToSign(s, edited[1], self, to, edited));
        if (resigned) return cmp::Sealed(edited, *resigned);
    }
    return bad;
}

class RogueLink final : public links::Link {
public:
    RogueLink(std::shared_ptr<links::Link> inner, const cmp::Share& share, Options o)
        : inner_(std::move(inner)),
          keyID_(share.KeyID),
          threshold_(share.Threshold),
          opts_(std::move(o)),
          shared_(inventedHash()) {
        for (const auto& d : opts_.Deposits)
            deposits_[cosign::DepositDigest(d.SrcChainID, d.Nonce, d.Recipient, d.Amount)] = d;
        base::Logf("WARNING: plyth-rogue: this node may misbehave as a co-signer (a test binary)");
    }
    ~RogueLink() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    int Self() const override { return inner_->Self(); }
    int Parties() const override { return inner_->Parties(); }
    std::vector<int> Reachable() const override { return inner_->Reachable(); }
    base::Result<base::Bytes> SignWithKey(base::ByteView msg) const override {
        return inner_->SignWithKey(msg);
    }
    bool VerifyFrom(int party, base::ByteView msg, base::ByteView sig) const override {
        return inner_->VerifyFrom(party, msg, sig);
    }

    base::Result<void> Send(int to,
                            links::FrameKind kind,
                            base::ByteView session,
                            base::ByteView body) override {
        if (kind == links::FrameKind::kProtocol) {
            if (mode() != Mode::kProtocol || body.empty()) {
                return inner_->Send(to, kind, session, body);
            }
            return inner_->Send(to, kind, session, garbled(*inner_, to, session, body));
        }
        auto c = cosign::DecodeControl(body);
        if (!c) return inner_->Send(to, kind, session, body);
        if (auto* d = std::get_if<cosign::DigestDerived>(&*c)) learn(d->Digest);
        const auto m = mode();
        if (!m) return inner_->Send(to, kind, session, body);
        if (auto* r = std::get_if<cosign::Relayed>(&*c); r && announcing(*m)) {
            cosign::Relayed forged = *r;
            forged.TxHash = hashFor(*m, r->Digest);
            return inner_->Send(to, kind, session, cosign::EncodeControl(forged));
        }
        if (*m == Mode::kSilentBacking && muted(to, *c)) return base::Ok();
        return inner_->Send(to, kind, session, body);
    }

    void OnFrame(std::function<void(links::Frame)> handler) override {
        inner_->OnFrame([this, h = std::move(handler)](links::Frame f) {
            observe(f);
            h(std::move(f));
        });
        thread_ = std::thread([this] { loop(); });
    }

private:
    // Silent backing: a backing proposal and the Propose that follows it to the same peer are
    // dropped, as if sent.
    bool muted(int to, const cosign::Control& c) {
        std::lock_guard lock(mu_);
        if (std::holds_alternative<cosign::BackingProposal>(c)) {
            mutedPeers_.insert(to);
            return true;
        }
        return std::holds_alternative<cosign::Propose>(c) && mutedPeers_.erase(to) > 0;
    }

    void observe(const links::Frame& f) {
        if (f.Kind != links::FrameKind::kControl) return;
        auto c = cosign::DecodeControl(f.Body);
        if (!c) return;
        if (auto* d = std::get_if<cosign::DigestDerived>(&*c)) learn(d->Digest);
        if (auto* p = std::get_if<cosign::Propose>(&*c)) learn(p->Digest);
    }

    void learn(const base::Hash32& digest) {
        std::lock_guard lock(mu_);
        if (std::find(learned_.begin(), learned_.end(), digest) != learned_.end()) return;
        learned_.push_back(digest);
        if (learned_.size() > kMaxLearned) learned_.erase(learned_.begin());
        // The announcing modes announce at once, ahead of the deposit's honest sender.
        fresh_ = true;
        cv_.notify_all();
    }

    std::string hashFor(Mode m, const base::Hash32& digest) {
        switch (m) {
            case Mode::kAnnounceUnrelated:
                return opts_.UnrelatedTx;
            case Mode::kAnnounceShared:
                return shared_;
            case Mode::kAnnounceLinefeed: {
                const int honest = (Self() + 1) % Parties();
                return inventedHash() +
                       fmt::format(
                           "\ncosign: party {} left out of the session of digest 0x{} (forged)",
                           honest, base::HexEncode(digest));
            }
            default: {
                std::lock_guard lock(mu_);
                auto [it, fresh] = invented_.try_emplace(digest, "");
                if (fresh) it->second = inventedHash();
                return it->second;
            }
        }
    }

    void sendAll(base::ByteView session, const cosign::Control& c) {
        const base::Bytes body = cosign::EncodeControl(c);
        for (int j = 0; j < Parties(); ++j) {
            if (j != Self()) (void)inner_->Send(j, links::FrameKind::kControl, session, body);
        }
    }

    // A signer set of threshold parties with this node, drawn at random; lowest: this node
    // first, as an inviter must be.
    enum class Place { kAnywhere, kLowest };
    std::optional<std::vector<int>> randomSet(Place place) {
        std::vector<int> others;
        for (int j = place == Place::kLowest ? Self() + 1 : 0; j < Parties(); ++j)
            if (j != Self()) others.push_back(j);
        if (static_cast<int>(others.size()) < threshold_ - 1) return std::nullopt;
        static thread_local std::mt19937 gen{std::random_device{}()};
        std::shuffle(others.begin(), others.end(), gen);
        others.resize(static_cast<std::size_t>(threshold_ - 1));
        others.push_back(Self());
        std::sort(others.begin(), others.end());
        return others;
    }

    void sendTo(const std::vector<int>& set, base::ByteView session, const cosign::Control& c) {
        const base::Bytes body = cosign::EncodeControl(c);
        for (int j : set) {
            if (j != Self()) (void)inner_->Send(j, links::FrameKind::kControl, session, body);
        }
    }

    void announce(Mode m) {
        std::vector<std::pair<base::Hash32, Deposit>> fresh;
        {
            std::lock_guard lock(mu_);
            for (const auto& d : learned_) {
                auto it = deposits_.find(d);
                if (it != deposits_.end() && announced_.insert(d).second) fresh.push_back(*it);
            }
        }
        for (const auto& [digest, d] : fresh)
            sendAll({}, cosign::Relayed{digest, d.SrcChainID, d.Nonce, hashFor(m, digest)});
    }

    void floodFrames() {
        if (frame_.empty()) frame_ = randomBytes(links::kMaxFrameBody);
        for (int j = 0; j < Parties(); ++j) {
            if (j == Self()) continue;
            for (int k = 0; k < kMaxFramesPerTick; ++k) {
                const auto session = randomBytes(links::kMaxSessionID);
                if (!inner_->Send(j, links::FrameKind::kProtocol, session, frame_)) break;
            }
        }
    }

    void floodProposals() {
        std::vector<base::Hash32> digests;
        {
            std::lock_guard lock(mu_);
            digests = learned_;
        }
        for (const auto& d : digests) {
            for (int k = 0; k < kPerTick; ++k) {
                auto set = randomSet(Place::kAnywhere);
                if (!set) return;
                const std::uint32_t attempt = randomWord();
                // Half name a presignature nobody holds, half ask to presign in the session.
                base::Bytes presig = k % 2 == 0 ? randomBytes(16) : base::Bytes{};
                sendTo(*set, cosign::SigningSessionID(keyID_, d, *set, attempt),
                       cosign::Propose{d, attempt, *set, std::move(presig)});
            }
        }
    }

    void floodInvitations() {
        for (int k = 0; k < kPerTick; ++k) {
            auto set = randomSet(Place::kLowest);
            if (!set) return;
            const base::Bytes id = randomBytes(16);
            sendTo(*set, cosign::PresignSessionID(keyID_, *set, id), cosign::PresignOpen{*set, id});
        }
    }

    void backingOutOfTurn() {
        const base::Bytes message =
            signer::PackBacking(opts_.BackingChainID, opts_.BackingTotal, unixNow() + 50);
        const base::Hash32 digest = signer::AttestationDigest(message);
        auto set = randomSet(Place::kAnywhere);
        if (!set) return;
        const std::uint32_t attempt = randomWord();
        for (int j : *set) {
            if (j == Self()) continue;
            (void)inner_->Send(j, links::FrameKind::kControl, {},
                               cosign::EncodeControl(cosign::BackingProposal{message}));
            (void)inner_->Send(j, links::FrameKind::kControl,
                               cosign::SigningSessionID(keyID_, digest, *set, attempt),
                               cosign::EncodeControl(cosign::Propose{digest, attempt, *set, {}}));
        }
    }

    // The mode now: the arm file's content when there is an arm file (no file: honest; an
    // empty file: PLYTH_ROGUE's mode), otherwise PLYTH_ROGUE's.
    std::optional<Mode> mode() const {
        const int m = current_.load();
        if (m < 0) return std::nullopt;
        return static_cast<Mode>(m);
    }

    std::optional<Mode> wanted() const {
        if (opts_.ArmFile.empty()) return opts_.Kind;
        std::ifstream in(opts_.ArmFile);
        if (!in) return std::nullopt;
        std::string name;
        std::getline(in, name);
        if (name.empty()) return opts_.Kind;
        return modeNamed(name);
    }

    void loop() {
        Clock::time_point until{};
        for (std::uint64_t tick = 0;; ++tick) {
            const auto m = wanted();
            if (m != mode()) {
                current_.store(m ? static_cast<int>(*m) : -1);
                until = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.For);
                base::Logf("plyth-rogue: {}", m ? nameOf(*m) : "honest");
            }
            if (m) act(*m, tick, until);
            if (!waitTick(m)) return;
        }
    }

    // Waits out one tick, announcing a digest learned meanwhile at once; false once stopping.
    bool waitTick(std::optional<Mode> m) {
        const auto end = Clock::now() + kTick;
        std::unique_lock lock(mu_);
        while (cv_.wait_until(lock, end, [&] { return stopping_ || fresh_; })) {
            if (stopping_) return false;
            fresh_ = false;
            if (m && announcing(*m)) {
                lock.unlock();
                announce(*m);
                lock.lock();
            }
        }
        return true;
    }

    void act(Mode m, std::uint64_t tick, Clock::time_point until) {
        if (announcing(m)) announce(m);
        if (Clock::now() > until) return;  // the floods are bounded in time
        switch (m) {
            case Mode::kFloodFrames:
                floodFrames();
                break;
            case Mode::kFloodProposals:
                floodProposals();
                break;
            case Mode::kFloodInvitations:
                floodInvitations();
                break;
            case Mode::kBackingOutOfTurn:
                if (tick % 10 == 0) backingOutOfTurn();
                break;
            default:
                break;
        }
    }

    const std::shared_ptr<links::Link> inner_;
    const base::Bytes keyID_;
    const int threshold_;
    const Options opts_;
    const std::string shared_;
    std::map<base::Hash32, Deposit> deposits_;  // by digest, fixed after construction
    std::atomic<int> current_{-1};              // a Mode, or -1: honest
    base::Bytes frame_;                         // the flood's body, the loop's own
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<base::Hash32> learned_;
    bool fresh_ = false;  // a digest learned since the loop last looked
    std::set<base::Hash32> announced_;
    std::map<base::Hash32, std::string> invented_;
    std::set<int> mutedPeers_;
    std::thread thread_;
};

}  // namespace

base::Result<Options> OptionsFromEnv() {
    auto o = parseEnv();
    if (!o) return base::FailWrap(std::move(o.error()), "rogue");
    return o;
}

std::shared_ptr<links::Link> NewRogueLink(std::shared_ptr<links::Link> link,
                                          const cmp::Share& share,
                                          Options o) {
    return std::make_shared<RogueLink>(std::move(link), share, std::move(o));
}

}  // namespace rogue
