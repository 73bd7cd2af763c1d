#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

#include "crypto/threshold/cmp/dealer.h"
#include "crypto/threshold/cmp/presign.h"
#include "crypto/threshold/cmp/sealed_internal.h"
#include "crypto/threshold/cmp/sign.h"
#include "crypto/threshold/cmp/transport.h"
#include "support/memory_router.h"
#include "support/paillier_fixtures.h"

// Dealt keys over the fixed Paillier keys, and a driver that runs every signer of a session on
// its own thread, as separate nodes would.
namespace cmptest {

namespace cmp = threshold::cmp;

inline std::vector<cmp::AuxSecret> FixedAux(int n) {
    std::vector<cmp::AuxSecret> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(cmp::AuxSecret{
            std::make_shared<const crypto::paillier::PrivateKey>(support::FixedPaillierKey(i)),
            std::make_shared<const crypto::paillier::PedersenSecret>(support::FixedPedersen(i))});
    }
    return out;
}

// A dealing costs seconds (every party's proofs), and each test runs in a process of its own:
// the processes of one build tree share each (t, n) through a file there, written once by
// whichever comes first. Throwaway test keys over the committed fixed primes. Layout: u32 count,
// then each share and the group key as u32 length ‖ bytes.
inline std::string dealingPath(int t, int n) {
    return std::string(PLYTH_TEST_CACHE_DIR) + "/cmp-dealing-" + std::to_string(t) + "of" +
           std::to_string(n) + ".bin";
}

inline std::optional<cmp::Dealt> loadDealing(const std::string& path, int n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    auto u32 = [&]() -> std::optional<std::uint32_t> {
        std::uint8_t b[4];
        if (!in.read(reinterpret_cast<char*>(b), 4)) return std::nullopt;
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
               (std::uint32_t{b[2]} << 8) | b[3];
    };
    auto bytes = [&]() -> std::optional<base::Bytes> {
        auto len = u32();
        if (!len || *len > (64u << 20)) return std::nullopt;
        base::Bytes out(*len);
        if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(*len))) {
            return std::nullopt;
        }
        return out;
    };
    auto count = u32();
    if (!count || *count != static_cast<std::uint32_t>(n)) return std::nullopt;
    cmp::Dealt d;
    for (int i = 0; i < n; ++i) {
        auto share = bytes();
        if (!share) return std::nullopt;
        auto parsed = cmp::ParseShareUnverified(*share);
        if (!parsed || parsed->Index != i) return std::nullopt;
        d.Shares.push_back(std::move(*share));
        d.Parsed.push_back(std::move(*parsed));
    }
    auto key = bytes();
    if (!key) return std::nullopt;
    d.GroupKey = std::move(*key);
    return d;
}

inline void saveDealing(const std::string& path, const cmp::Dealt& d) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ostringstream tmpName;
    tmpName << path << ".tmp." << ::getpid() << "." << std::this_thread::get_id();
    const std::string tmp = tmpName.str();
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        auto u32 = [&](std::size_t v) {
            const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
            out.write(b, 4);
        };
        auto bytes = [&](base::ByteView b) {
            u32(b.size());
            out.write(reinterpret_cast<const char*>(b.data()),
                      static_cast<std::streamsize>(b.size()));
        };
        u32(d.Shares.size());
        for (const auto& s : d.Shares)
            bytes(s);
        bytes(d.GroupKey);
        if (!out) return;
    }
    std::filesystem::rename(tmp, path, ec);  // atomic: a reader sees the whole file or none
    if (ec) std::filesystem::remove(tmp, ec);
}

// Holds an exclusive flock on path ".lock" while it lives, so that of the processes started
// together the first makes the cache file at path and the others wait for it and read it.
class CacheLock {
public:
    explicit CacheLock(const std::string& path) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);  // without the lock, each process makes its own
    }
    ~CacheLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    int fd_ = -1;
};

// One dealing per (t, n) per build tree.
inline const cmp::Dealt& Dealing(int t, int n) {
    static std::mutex mu;
    static std::map<std::pair<int, int>, std::unique_ptr<cmp::Dealt>> cache;
    std::lock_guard lock(mu);
    auto& slot = cache[{t, n}];
    if (!slot) {
        const std::string path = dealingPath(t, n);
        const CacheLock fileLock(path);
        if (auto loaded = loadDealing(path, n); loaded && loaded->Parsed[0].Threshold == t) {
            slot = std::make_unique<cmp::Dealt>(std::move(*loaded));
            return *slot;
        }
        slot = std::make_unique<cmp::Dealt>(cmp::Deal(cmp::DealOptions{.Threshold = t,
                                                                       .Parties = n,
                                                                       .Aux = FixedAux(n),
                                                                       .Endpoints = {},
                                                                       .TLSIdentities = {}})
                                                .value());
        saveDealing(path, *slot);
    }
    return *slot;
}

// Rewrites one message.
using Tamper = std::function<base::Bytes(base::ByteView)>;

// Decodes a message as M, edits it and encodes it again.
template <typename M, typename Decode, typename Edit>
Tamper TamperAs(Decode decode, Edit edit) {
    return [decode, edit](base::ByteView in) {
        M m = decode(in).value();
        edit(m);
        return m.Encode();
    };
}

// The tampered message after with its broadcast part signed anew, as the tampering party can,
// unless the tampering changed the part's signature itself; before is the message as it was.
template <typename M>
base::Bytes partSignedAnew(cmp::Transport& tr,
                           const cmp::Session& s,
                           base::ByteView before,
                           base::Bytes after,
                           base::Result<M> (*decode)(base::ByteView)) {
    auto was = decode(before);
    auto m = decode(after);
    if (!was || !m || m->PartSig != was->PartSig) return after;
    m->PartSig = tr.Sign(cmp::PartToSign(s, after[1], tr.Self(), m->Part())).value();
    return m->Encode();
}

inline base::Bytes partSignedAnew(cmp::Transport& tr,
                                  const cmp::Session& s,
                                  base::ByteView before,
                                  base::Bytes after) {
    if (after.size() < 2 || after[1] != before[1]) return after;
    switch (after[1]) {
        case 1:
            return partSignedAnew(tr, s, before, std::move(after), cmp::DecodeRound1);
        case 2:
            return partSignedAnew(tr, s, before, std::move(after), cmp::DecodeRound2);
        case 3:
            return partSignedAnew(tr, s, before, std::move(after), cmp::DecodeRound3);
        case 5:
            return partSignedAnew(tr, s, before, std::move(after), cmp::DecodeIdentify);
        case 0x11:
            return partSignedAnew(tr, s, before, std::move(after), cmp::DecodeKeygenCommit);
        default:
            return after;
    }
}

// Forwards every call to inner; an end that acts on some calls overrides only those.
class ForwardingEnd : public cmp::Transport {
public:
    explicit ForwardingEnd(std::shared_ptr<cmp::Transport> inner) : inner_(std::move(inner)) {}
    int Self() const override { return inner_->Self(); }
    base::Result<cmp::Session> Open(const base::Context& ctx) override { return inner_->Open(ctx); }
    base::Result<void> Send(const base::Context& ctx,
                            const cmp::Session& s,
                            int to,
                            base::Bytes msg) override {
        return inner_->Send(ctx, s, to, std::move(msg));
    }
    base::Result<base::Bytes> Receive(const base::Context& ctx,
                                      const cmp::Session& s,
                                      int from) override {
        return inner_->Receive(ctx, s, from);
    }
    void Abandon(const cmp::Session& s) override { inner_->Abandon(s); }
    void Blame(const cmp::Session& s, int party) override { inner_->Blame(s, party); }
    base::Result<base::Bytes> Sign(base::ByteView msg) override { return inner_->Sign(msg); }
    bool Verify(int party, base::ByteView msg, base::ByteView sig) const override {
        return inner_->Verify(party, msg, sig);
    }

protected:
    std::shared_ptr<cmp::Transport> inner_;
};

// What a sealed round message carries before its seal and the seal's two-byte length.
inline base::Bytes unsealedBody(const base::Bytes& msg) {
    const std::size_t n = (std::size_t{msg[msg.size() - 2]} << 8) | msg.back();
    return base::Bytes(msg.begin(), msg.end() - static_cast<std::ptrdiff_t>(n + 2));
}

// A party's end whose messages of one kind (their second byte), to every peer or to onlyTo
// alone (-1: everyone), pass through tamper on their way out. The party signs what it sends:
// the seal, and the broadcast part's signature, are made anew over the tampered message.
class TamperingEnd final : public ForwardingEnd {
public:
    TamperingEnd(std::shared_ptr<cmp::Transport> inner, int kind, Tamper t, int onlyTo)
        : ForwardingEnd(std::move(inner)), kind_(kind), tamper_(std::move(t)), onlyTo_(onlyTo) {}
    base::Result<void> Send(const base::Context& ctx,
                            const cmp::Session& s,
                            int to,
                            base::Bytes msg) override {
        if (msg.size() > 1 && msg[1] == kind_ && (onlyTo_ < 0 || onlyTo_ == to)) {
            base::Bytes body = unsealedBody(msg);
            body = partSignedAnew(*inner_, s, body, tamper_(body));
            if (body.size() < 2) return inner_->Send(ctx, s, to, std::move(body));
            auto sealed = cmp::detail::Seal(*inner_, s, to, std::move(body));
            if (!sealed) return base::Fail(std::move(sealed.error()));
            msg = std::move(*sealed);
        }
        return inner_->Send(ctx, s, to, std::move(msg));
    }

private:
    int kind_;
    Tamper tamper_;
    int onlyTo_;
};

// What one signer of a session ends with.
struct PartyResult {
    std::optional<cmp::Presignature> Presig;
    std::optional<cmp::Abort> Abort;
    std::optional<std::array<std::uint8_t, cmp::kSignatureSize>> Signature;
};

// How one party presigns, in place of cmp::Presign.
using PresignFn = std::function<cmp::Outcome<cmp::Presignature>(
    int party, const cmp::Share&, cmp::Transport&, const cmp::Session&)>;

// How one party signs, in place of cmp::SignRound.
using SignFn = std::function<cmp::Outcome<cmp::SignatureParts>(
    int party, cmp::Transport&, const cmp::Session&, cmp::Presignature, const base::Hash32&)>;

// One signer's presigning (by presign, cmp::Presign by default) and, when sign is set, its
// signing of digest (by signRound, cmp::SignRound by default), over tr.
inline PartyResult RunParty(const cmp::Dealt& d,
                            int i,
                            cmp::Transport& tr,
                            const base::Hash32& digest,
                            bool sign,
                            const PresignFn& presign = nullptr,
                            const SignFn& signRound = nullptr) {
    PartyResult res;
    const auto& share = d.Parsed[static_cast<std::size_t>(i)];
    auto session = tr.Open(base::Context::Background()).value();
    auto presig = presign ? presign(i, share, tr, session)
                          : cmp::Presign(base::Context::Background(), share, tr, session);
    if (!presig) {
        res.Abort = presig.error();
        return res;
    }
    if (!sign) {
        res.Presig = std::move(*presig);
        return res;
    }
    auto parts = signRound ? signRound(i, tr, session, std::move(*presig), digest)
                           : cmp::SignRound(base::Context::Background(), tr, session,
                                            std::move(*presig), digest);
    if (!parts) {
        res.Abort = parts.error();
        return res;
    }
    auto sig = cmp::Combine(*parts, share.GroupKey);
    if (sig) {
        res.Signature = *sig;
    } else {
        res.Abort = sig.error();
    }
    return res;
}

// Runs presigning and, when sign is set, signing of digest for every signer of the next session
// of router, each on its own thread, over endpoints made by wrap (the router's own by default)
// and presigning by presign (cmp::Presign by default).
inline std::map<int, PartyResult> RunSession(
    const cmp::Dealt& d,
    const std::shared_ptr<support::MemoryRouter>& router,
    const std::vector<int>& signers,
    const base::Hash32& digest,
    bool sign,
    const std::function<std::shared_ptr<cmp::Transport>(int)>& wrap = nullptr,
    const PresignFn& presign = nullptr,
    const SignFn& signRound = nullptr) {
    router->SetSigners(signers);
    std::map<int, PartyResult> out;
    for (int i : signers)
        out[i];
    std::vector<std::thread> threads;
    for (int i : signers) {
        threads.emplace_back([&, i] {
            auto tr = wrap ? wrap(i) : router->Endpoint(i);
            out.at(i) = RunParty(d, i, *tr, digest, sign, presign, signRound);
        });
    }
    for (auto& t : threads)
        t.join();
    return out;
}

}  // namespace cmptest
