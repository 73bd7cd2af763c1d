#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/cmp/seeded_random.h"
#include "crypto/threshold/cmp/transport.h"
#include "support/memory_router.h"

// Record once, replay per case. A recording is one run of every party of a session, each from
// a fixed seed, with every call each party made on its transport. A party's messages are a
// function of its seed and of what it receives, so in a replay the parties a case checks run
// live, seeded as in the recording, and send what they sent there until they receive something
// else; the other parties are played back from their calls, their messages passing through the
// case's tampering. A played-back party compares what it receives with the recording and, at
// the first difference, abandons the session as a party that aborts does. A live party that
// sends other than it did in the recording before it has received anything new fails the test:
// the recording no longer matches the protocol.
namespace cmptest {

// One call of a party on its transport.
struct Op {
    enum class Kind : std::uint8_t { kSend, kReceive, kAbandon };
    Kind What = Kind::kSend;
    int Peer = -1;        // the recipient of a send, the sender of a receive
    bool Failed = false;  // a receive that failed
    base::Bytes Msg;
};

struct Recording {
    std::string Path;                   // the file the processes share it through
    std::map<int, std::vector<Op>> Of;  // each party's calls, in order, by party
};

// One party's whole run over its transport, on a thread of its own.
using PartyBody = std::function<void(int party, cmp::Transport&)>;
// A played-back party's end of the router, in place of the router's own.
using PlayedEnd =
    std::function<std::shared_ptr<cmp::Transport>(int party, std::shared_ptr<cmp::Transport>)>;

namespace replay_detail {

inline base::Hash32 partySeed(const std::string& name, int party) {
    const std::string text = "plyth/test/cmp/replay/" + name + "/" + std::to_string(party);
    return crypto::Keccak256({base::AsBytes(text)});
}

// Forwards to inner and appends each call to calls.
class recordingEnd final : public ForwardingEnd {
public:
    recordingEnd(std::shared_ptr<cmp::Transport> inner, std::vector<Op>& calls)
        : ForwardingEnd(std::move(inner)), calls_(calls) {}
    base::Result<void> Send(const base::Context& ctx,
                            const cmp::Session& s,
                            int to,
                            base::Bytes msg) override {
        calls_.push_back(Op{Op::Kind::kSend, to, false, msg});
        return inner_->Send(ctx, s, to, std::move(msg));
    }
    base::Result<base::Bytes> Receive(const base::Context& ctx,
                                      const cmp::Session& s,
                                      int from) override {
        auto got = inner_->Receive(ctx, s, from);
        calls_.push_back(Op{Op::Kind::kReceive, from, !got, got ? *got : base::Bytes{}});
        return got;
    }
    void Abandon(const cmp::Session& s) override {
        calls_.push_back(Op{Op::Kind::kAbandon, -1, false, {}});
        inner_->Abandon(s);
    }

private:
    std::vector<Op>& calls_;
};

// A live party's end: until it receives other than in the recording, each of its calls must be
// the recorded one. Used by the party's thread only.
class checkedEnd final : public ForwardingEnd {
public:
    checkedEnd(std::shared_ptr<cmp::Transport> inner, const Recording& rec)
        : ForwardingEnd(std::move(inner)), rec_(rec), calls_(rec.Of.at(inner_->Self())) {}
    base::Result<void> Send(const base::Context& ctx,
                            const cmp::Session& s,
                            int to,
                            base::Bytes msg) override {
        if (!expect(Op::Kind::kSend, to, &msg)) {
            return base::Fail(base::Error("replay: stale recording"));
        }
        return inner_->Send(ctx, s, to, std::move(msg));
    }
    base::Result<base::Bytes> Receive(const base::Context& ctx,
                                      const cmp::Session& s,
                                      int from) override {
        auto got = inner_->Receive(ctx, s, from);
        if (departed_) return got;
        if (next_ >= calls_.size() || calls_[next_].What != Op::Kind::kReceive ||
            calls_[next_].Peer != from) {
            stale(text("receives from party ", from));
            return got;
        }
        const Op& op = calls_[next_++];
        if (op.Failed ? bool(got) : (!got || *got != op.Msg)) departed_ = true;
        return got;
    }
    void Abandon(const cmp::Session& s) override {
        expect(Op::Kind::kAbandon, -1, nullptr);
        inner_->Abandon(s);
    }

    // After the party's run: one that never received anything new made every recorded call.
    void Finish() {
        if (!departed_ && next_ != calls_.size()) stale(text("stops after call ", next_));
    }

private:
    static std::string text(const char* what, std::size_t v) { return what + std::to_string(v); }

    bool expect(Op::Kind kind, int peer, const base::Bytes* msg) {
        if (departed_) return true;
        const bool same = next_ < calls_.size() && calls_[next_].What == kind &&
                          calls_[next_].Peer == peer && (!msg || calls_[next_].Msg == *msg);
        if (!same) {
            stale(kind == Op::Kind::kSend ? text("sends other to party ", peer)
                                          : std::string("abandons"));
            return false;
        }
        ++next_;
        return true;
    }

    // Reported once; the file goes, so that the next run records afresh.
    void stale(const std::string& what) {
        departed_ = true;
        ADD_FAILURE() << "replay: party " << Self() << " " << what << " at call " << next_
                      << " of its recording " << rec_.Path
                      << " without having received anything else: the recording does not "
                         "match the protocol's code or keys, or the protocol draws randomness "
                         "other than OpenSSL's; the file is removed";
        std::error_code ec;
        std::filesystem::remove(rec_.Path, ec);
    }

    const Recording& rec_;
    const std::vector<Op>& calls_;
    std::size_t next_ = 0;
    bool departed_ = false;
};

// Makes party's recorded calls over tr, until what it receives departs from the recording or
// ctx is cancelled.
inline void playBack(const base::Context& ctx, cmp::Transport& tr, const std::vector<Op>& calls) {
    auto s = tr.Open(ctx).value();
    for (const Op& op : calls) {
        switch (op.What) {
            case Op::Kind::kSend:
                if (!tr.Send(ctx, s, op.Peer, op.Msg)) return;
                break;
            case Op::Kind::kReceive: {
                auto got = tr.Receive(ctx, s, op.Peer);
                if (op.Failed ? bool(got) : (!got || *got != op.Msg)) {
                    tr.Abandon(s);
                    return;
                }
                break;
            }
            case Op::Kind::kAbandon:
                tr.Abandon(s);
                break;
        }
    }
}

// What a recording depends on besides the seeds: the caller's inputs and the code, known by the
// test binary's size and time of change.
inline base::Hash32 fingerprint(const std::string& name, base::ByteView dependsOn) {
    struct stat st {};
    ::stat("/proc/self/exe", &st);
    std::ostringstream exe;
    exe << st.st_size << "/" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    return crypto::Keccak256({base::AsBytes("plyth/test/cmp/replay/v1"), base::AsBytes(name),
                              dependsOn, base::AsBytes(exe.str())});
}

// Layout: the fingerprint, u32 count of parties, then per party u32 index, u32 count of calls,
// and per call u8 kind, u8 failed, u32 peer (all ones for none), u32 length ‖ bytes.
inline std::optional<Recording> load(const std::string& path, const base::Hash32& fp) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    base::Hash32 seen{};
    if (!in.read(reinterpret_cast<char*>(seen.data()), seen.size()) || seen != fp) {
        return std::nullopt;
    }
    auto u8 = [&]() -> std::optional<std::uint8_t> {
        char c;
        if (!in.get(c)) return std::nullopt;
        return static_cast<std::uint8_t>(c);
    };
    auto u32 = [&]() -> std::optional<std::uint32_t> {
        std::uint8_t b[4];
        if (!in.read(reinterpret_cast<char*>(b), 4)) return std::nullopt;
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
               (std::uint32_t{b[2]} << 8) | b[3];
    };
    Recording rec;
    auto parties = u32();
    if (!parties || *parties > 64) return std::nullopt;
    for (std::uint32_t p = 0; p < *parties; ++p) {
        auto index = u32(), count = u32();
        if (!index || !count || *index > 64 || *count > (1u << 16)) return std::nullopt;
        auto& calls = rec.Of[static_cast<int>(*index)];
        for (std::uint32_t k = 0; k < *count; ++k) {
            auto kind = u8(), failed = u8();
            auto peer = u32(), len = u32();
            if (!kind || *kind > 2 || !failed || !peer || !len || *len > (64u << 20)) {
                return std::nullopt;
            }
            Op op{static_cast<Op::Kind>(*kind), static_cast<int>(*peer), *failed != 0,
                  base::Bytes(*len)};
            if (!in.read(reinterpret_cast<char*>(op.Msg.data()),
                         static_cast<std::streamsize>(op.Msg.size()))) {
                return std::nullopt;
            }
            calls.push_back(std::move(op));
        }
    }
    if (in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;
    rec.Path = path;
    return rec;
}

inline void save(const std::string& path, const base::Hash32& fp, const Recording& rec) {
    std::ostringstream tmpName;
    tmpName << path << ".tmp." << ::getpid();
    const std::string tmp = tmpName.str();
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        auto u32 = [&](std::size_t v) {
            const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
            out.write(b, 4);
        };
        out.write(reinterpret_cast<const char*>(fp.data()), fp.size());
        u32(rec.Of.size());
        for (const auto& [party, calls] : rec.Of) {
            u32(static_cast<std::size_t>(party));
            u32(calls.size());
            for (const Op& op : calls) {
                out.put(static_cast<char>(op.What));
                out.put(op.Failed ? 1 : 0);
                u32(static_cast<std::uint32_t>(op.Peer));
                u32(op.Msg.size());
                out.write(reinterpret_cast<const char*>(op.Msg.data()),
                          static_cast<std::streamsize>(op.Msg.size()));
            }
        }
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);  // atomic: a reader sees the whole file or none
    if (ec) std::filesystem::remove(tmp, ec);
}

// Every party of parties live over a fresh router, each seeded by its place in name.
inline Recording record(const std::string& name,
                        const std::vector<int>& parties,
                        const PartyBody& body) {
    InstallSeededRandom();  // before any party draws
    auto router = std::make_shared<support::MemoryRouter>(parties);
    Recording rec;
    for (int i : parties)
        rec.Of[i];
    std::vector<std::thread> threads;
    for (int i : parties) {
        threads.emplace_back([&, i] {
            const SeededRandom seeded(partySeed(name, i));
            recordingEnd end(router->Endpoint(i), rec.Of.at(i));
            body(i, end);
        });
    }
    for (auto& t : threads)
        t.join();
    return rec;
}

}  // namespace replay_detail

// The recording of body run by every party of parties, made once per build tree and held once
// per process. name tells the recordings apart and seeds the parties; dependsOn holds every
// input body's messages depend on besides the code (keys, shares), so that other inputs or a
// rebuilt test binary record afresh.
inline const Recording& Recorded(const std::string& name,
                                 const std::vector<int>& parties,
                                 base::ByteView dependsOn,
                                 const PartyBody& body) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<Recording>> cache;
    std::lock_guard lock(mu);
    auto& slot = cache[name];
    if (!slot) {
        const std::string path = std::string(PLYTH_TEST_CACHE_DIR) + "/cmp-replay-" + name + ".bin";
        const base::Hash32 fp = replay_detail::fingerprint(name, dependsOn);
        const CacheLock fileLock(path);
        if (auto loaded = replay_detail::load(path, fp)) {
            slot = std::make_unique<Recording>(std::move(*loaded));
        } else {
            slot = std::make_unique<Recording>(replay_detail::record(name, parties, body));
            slot->Path = path;
            replay_detail::save(path, fp, *slot);
        }
    }
    return *slot;
}

// Runs body for the parties of live, seeded as in rec (recorded under name), and plays the
// other parties of rec back over ends made by played (the router's own by default); returns
// once every live party's body has.
inline void Replay(const Recording& rec,
                   const std::string& name,
                   const std::vector<int>& live,
                   const PartyBody& body,
                   const PlayedEnd& played = nullptr) {
    std::vector<int> parties;
    for (const auto& [i, calls] : rec.Of)
        parties.push_back(i);
    InstallSeededRandom();  // before any party draws
    auto router = std::make_shared<support::MemoryRouter>(parties);
    base::Context stop;
    std::vector<std::thread> liveThreads, playedThreads;
    for (int i : parties) {
        if (std::find(live.begin(), live.end(), i) != live.end()) {
            liveThreads.emplace_back([&, i] {
                const SeededRandom seeded(replay_detail::partySeed(name, i));
                replay_detail::checkedEnd end(router->Endpoint(i), rec);
                body(i, end);
                end.Finish();
            });
        } else {
            playedThreads.emplace_back([&, i] {
                auto end = router->Endpoint(i);
                if (played) end = played(i, std::move(end));
                replay_detail::playBack(stop, *end, rec.Of.at(i));
            });
        }
    }
    for (auto& t : liveThreads)
        t.join();
    // A played-back party may still wait for a message no live party sends any more.
    stop.Cancel();
    for (auto& t : playedThreads)
        t.join();
}

}  // namespace cmptest
