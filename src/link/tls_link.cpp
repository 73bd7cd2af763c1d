// clang-format off
#include <utility>  // first: g++ 12 in C++23 mode needs it before the Asio headers
// clang-format on

#include "link/tls_link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "link/tls_key_internal.h"

namespace links {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The first byte of each frame. OnHeader closes the connection on another value, so both ends must
// agree on it.
constexpr std::uint8_t kWireVersion = 1;
// A kind of the link itself, which OnHeader consumes without calling the handler; no FrameKind may
// have this value, or its frames would be taken for heartbeats.
constexpr std::uint8_t kHeartbeat = 0;
// Version and kind take one byte each, the session length two and the body length four, both
// lengths with the high byte first.
constexpr std::size_t kHeaderSize = 8;
// The first byte of a TLS handshake record: what a ClientHello opens with.
constexpr std::uint8_t kHandshakeRecord = 0x16;
// While the listener is full, at most this many newcomers a tick take the place of others
// (4,000 a second): a peer queued behind 2,000 strangers gets in within half a second, and
// strangers that come back at once make the node accept and close no faster than that.
constexpr int kEvictionsPerTick = 40;
constexpr std::chrono::milliseconds kEvictionTick{10};
// The connections closed in their handshake are reported in one line a minute at most, so that
// strangers cannot fill the log.
constexpr std::chrono::seconds kDropLineEvery{60};
// The most MaxHandshakes may be: making room looks at every source in the table.
constexpr std::size_t kMostHandshakes = 1024;

// Appends one whole frame to out. The casts cut lengths that do not fit, so the caller must have
// checked them, as Send does: a session of 65,536 bytes would be written as 0. A session of 5
// bytes and a body of 300 give the lengths 00 05 and 00 00 01 2C.
void appendFrame(base::Bytes& out, std::uint8_t kind, base::ByteView session, base::ByteView body) {
    const auto s = static_cast<std::uint16_t>(session.size());
    const auto b = static_cast<std::uint32_t>(body.size());
    const std::uint8_t header[kHeaderSize] = {
        kWireVersion,
        kind,
        static_cast<std::uint8_t>(s >> 8),
        static_cast<std::uint8_t>(s),
        static_cast<std::uint8_t>(b >> 24),
        static_cast<std::uint8_t>(b >> 16),
        static_cast<std::uint8_t>(b >> 8),
        static_cast<std::uint8_t>(b),
    };
    out.reserve(out.size() + kHeaderSize + session.size() + body.size());
    out.insert(out.end(), header, header + kHeaderSize);
    out.insert(out.end(), session.begin(), session.end());
    out.insert(out.end(), body.begin(), body.end());
}

struct HostPort {
    std::string Host;  // without brackets
    std::string Port;
};

base::Result<HostPort> splitHostPort(const std::string& addr) {
    // The last colon parts host from port, so the colons inside a bracketed IPv6 host stay with
    // the host. An empty host gets through here: the listener reads it as any address, while
    // checkOptions refuses it for a peer.
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return base::Failf("address {}: missing port", addr);
    HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
    if (!hp.Host.empty() && hp.Host.front() == '[') {
        if (hp.Host.back() != ']') return base::Failf("address {}: missing ']'", addr);
        hp.Host = hp.Host.substr(1, hp.Host.size() - 2);
    } else if (hp.Host.find(':') != std::string::npos) {
        // Without brackets an IPv6 address and its port cannot be told apart, so a colon left in
        // the host is an error.
        return base::Failf("address {}: too many colons", addr);
    }
    // At most five digits, so std::stoul cannot throw and the comparison with 65535 below settles
    // the rest: 99999 is parsed and then refused.
    bool digits = !hp.Port.empty() && hp.Port.size() <= 5 &&
                  hp.Port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(hp.Port) > 65535) return base::Failf("address {}: bad port", addr);
    return hp;
}

bool sameBytes(base::ByteView a, base::ByteView b) {
    // An empty view may have a null pointer, which memcmp must not be given even for a length of
    // 0.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string errText(const error_code& ec) {
    return base::LowerFirst(ec.message());
}

// The index of the SSL ex-data slot that points a connection's handshake at its PeerCheck.
int checkSlot() {
    // A function-local static is set once even when threads race here, so the constructor of Conn
    // and verifyPeer use the same slot.
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Carries the result of verifyPeer out of OpenSSL's callback to OnHandshake. It is a member of its
// Conn, which also owns the SSL object pointing at it.
struct PeerCheck {
    int Expected = -1;  // the party dialed, or -1 on an accepted connection
    int Found = -1;     // the party authenticated
};

struct Conn;
struct Admission;
using Admissions = std::list<std::shared_ptr<Admission>>;

// An accepted connection until its handshake ends: its bare socket while it waits for its first
// bytes, then the connection that runs the handshake. Link thread only.
struct Admission {
    Admission(tcp::socket s, asio::ip::address src)
        : socket(std::move(s)), source(src), since(Clock::now()) {}
    tcp::socket socket;  // moved into conn once the first bytes have come
    std::weak_ptr<Conn> conn;
    asio::ip::address source;
    Clock::time_point since;
    // The places in admitted and in the source's own list. Erasing other elements leaves list
    // iterators valid, so an admission can be removed from both without a search.
    Admissions::iterator inAll, inSource;  // valid while !ended
    bool ended = false;
};

// What the limits count as one source: an IPv4 address (mapped or not), or an IPv6 /64, which
// one host is commonly given whole.
asio::ip::address sourceOf(const asio::ip::address& a) {
    if (a.is_v4()) return a;
    const auto v6 = a.to_v6();
    // A listener that takes both families sees IPv4 peers as mapped IPv6 addresses. Left as they
    // are, they would share their first 64 bits and all count as one source.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto b = v6.to_bytes();
    // Bytes 8 to 15 are the lower half of the address; with them zeroed, all hosts of one /64 give
    // the same key in bySource.
    std::fill(b.begin() + 8, b.end(), 0);
    return asio::ip::address_v6(b);
}

}  // namespace

// The state shared by the connections. One thread, started by Start, runs ioc and with it the
// accepting, dialing, reading and writing; other threads come in through up, guarded by mu, and
// through each Conn's outbox, guarded by its outMu.
struct TLSLink::Impl {
    // Declared first so that it goes last: the connections' OpenSSL objects refer to it.
    ssl::context ctx{ssl::context::tls};
    // Handlers still pending when this is destroyed may hold the last reference to a Conn, which
    // then ends while ctx still stands.
    asio::io_context ioc;

    int self = 0;
    std::vector<TLSParty> parties;
    TLSLinkLimits limits;
    std::function<void(Frame)> handler;
    std::string listenAddr;
    // The protocol's message signatures: this node's key and the peers' pinned ones, parsed
    // once; read-only after New, so any thread may use them.
    detail::PKey signKey;
    // By party. An entry is null when ParsePublicDER refused the key, and VerifyFrom then answers
    // false.
    std::vector<detail::PKey> pinned;

    tcp::acceptor acceptor{ioc};
    // Serves both pauses in accepting: after an error, and when a tick's evictions are spent.
    asio::steady_timer acceptRetry{ioc};
    std::uint16_t port = 0;
    // Keeps ioc.run() from returning at a moment when no operation is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    bool started = false;
    // Set only after the link thread has been joined, so handlers can read it without a lock.
    bool stopped = false;

    // How one party is dialed. A node dials the parties numbered below it and is dialed by those
    // above, so a pair of nodes has one dialer between them and does not end up with two
    // connections.
    struct Dialer {
        explicit Dialer(asio::io_context& ioc) : timer(ioc) {}
        asio::steady_timer timer;
        std::chrono::milliseconds backoff{0};
        bool handshakeLogged = false;  // since the last handshake that ended well
    };
    std::vector<std::unique_ptr<Dialer>> dialers;      // for the parties below self; link thread
    std::list<std::weak_ptr<Conn>> live;               // every connection made; link thread
    Admissions admitted;                               // oldest first; link thread
    std::map<asio::ip::address, Admissions> bySource;  // the same by source; link thread
    asio::steady_timer admissionLimit{ioc};            // for the oldest admitted
    // Tells Admit whether a wait is already running; a second one would cancel the first.
    bool admissionLimitArmed = false;
    Clock::time_point tickStart;  // of the current eviction tick
    int evictionsLeft = kEvictionsPerTick;
    std::uint64_t droppedForRoom = 0, droppedLate = 0;  // since the last line about them
    Clock::time_point lastDropLine;

    // Name lookups run on threads of their own, which a stop does not wait for (a lookup cannot
    // be cancelled); they hand their answer to the link's thread through this, while it lasts.
    struct Gate {
        // Held by a lookup thread while it posts, so once Stop has set ioc to null under it, no
        // lookup can touch the io_context again.
        std::mutex mu;
        asio::io_context* ioc = nullptr;
    };
    // Shared because a detached lookup may outlast the link; the Gate then lives on until that
    // thread lets go.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    mutable std::mutex mu;
    std::vector<std::shared_ptr<Conn>> up;  // by party, the authenticated ones; guarded by mu

    // The index of the party whose pinned key has exactly these DER bytes, or -1. checkOptions
    // refuses duplicate pins, so at most one can match.
    int PartyOf(base::ByteView der) const {
        for (std::size_t i = 0; i < parties.size(); ++i) {
            const auto& k = parties[i].PublicKey;
            if (sameBytes(k, der)) return static_cast<int>(i);
        }
        return -1;
    }

    void Accept();
    void Admit(tcp::socket socket);
    void MakeRoom(const asio::ip::address& source);
    void AwaitHello(const std::shared_ptr<Admission>& a);
    void Drop(std::shared_ptr<Admission> a);
    void EndAdmission(Admission& a);
    void ArmAdmissionLimit();
    void ReportDrops();
    void Dial(int party);
    void Connected(const std::shared_ptr<Conn>& c);
    void Closed(Conn& c);
    std::shared_ptr<Conn> NewConn(int expected, tcp::socket socket);
};

namespace {

// The whole check of a peer's certificate, in place of chain validation: its leaf key must be
// the one pinned for the party expected (dialed), or for a party that dials this node.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
    const auto* link = static_cast<const TLSLink::Impl*>(arg);
    // OpenSSL keeps the connection's SSL object in the store context's ex-data; from there the
    // slot leads to the Conn's own PeerCheck. The link alone would not do, since the callback is
    // set once for all connections.
    auto* tls =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = tls ? static_cast<PeerCheck*>(SSL_get_ex_data(tls, checkSlot())) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
    auto der = key ? detail::PublicDER(key) : base::Result<base::Bytes>(base::Failf("no key"));
    int party = der ? link->PartyOf(*der) : -1;
    // A dialed peer must be the very party dialed. An accepted one must have a higher number than
    // this node: node 2 of 4 takes party 3 but refuses 0 and 1, which it dials itself, and its own
    // key as well.
    bool ok = check && party >= 0 &&
              (check->Expected >= 0 ? party == check->Expected : party > link->self);
    if (!ok) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // Set only once the whole check has passed, so OnHandshake can take -1 to mean that no peer
    // was authenticated.
    check->Found = party;
    return 1;
}

// One TCP connection and its TLS session. Everything but enqueue runs on the link's thread.
struct Conn : std::enable_shared_from_this<Conn> {
    Conn(TLSLink::Impl& l, int expected, tcp::socket socket)
        : link(l),
          stream(std::move(socket), l.ctx),
          deadline(l.ioc),
          writeTimer(l.ioc),
          beat(l.ioc) {
        check.Expected = expected;
        // OpenSSL stores the bare pointer. That holds because a Conn is made in place by
        // make_shared and not moved, and its SSL object goes with it.
        SSL_set_ex_data(stream.native_handle(), checkSlot(), &check);
    }

    enum class Queued { kOK, kFull, kClosed };

    TLSLink::Impl& link;
    ssl::stream<tcp::socket> stream;
    asio::steady_timer deadline;  // the handshake limit, then the idle limit
    asio::steady_timer writeTimer;
    asio::steady_timer beat;
    PeerCheck check;
    // -1 until the handshake ends well. Closed uses it to tell whether this connection can be in
    // up at all.
    int peer = -1;
    // The link thread's own flag; outClosed says the same to the threads that call Enqueue.
    bool isClosed = false;
    std::shared_ptr<Admission> admission;  // an accepted one's, until its handshake ends
    Clock::time_point lastRead;

    // These buffers belong to the read in progress and must not be touched until its handler runs.
    // One set is enough, as a connection has one read pending at a time.
    std::array<std::uint8_t, kHeaderSize> header{};
    FrameKind kind = FrameKind::kProtocol;
    base::Bytes session, body;

    // Must stay unchanged while a write is in progress, because async_write refers to it without
    // copying. New frames gather in outbox meanwhile.
    base::Bytes wbuf;
    std::uint64_t writeGen = 0;

    std::mutex outMu;  // guards the four below
    std::deque<base::Bytes> outbox;
    std::size_t queued = 0;  // bytes in outbox and wbuf
    bool writing = false;
    bool outClosed = false;

    // The limit for a dialed connection; Dial arms it before the name lookup, so it covers lookup,
    // connect and handshake together. Accepted connections are bounded by admissionLimit instead.
    void ArmHandshake() {
        deadline.expires_after(link.limits.HandshakeTimeout);
        deadline.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->Close();
        });
    }

    void Handshake(ssl::stream_base::handshake_type type) {
        // Protocol rounds are small frames waiting on each other: no Nagle delay.
        error_code ignored;
        stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
        stream.async_handshake(
            type, [self = shared_from_this()](const error_code& ec) { self->OnHandshake(ec); });
    }

    // Gives up the connection's place among the admitted. Both the end of the handshake and Close
    // come through here, so it does nothing the second time or on a dialed connection.
    void Uncount() {
        if (admission) link.EndAdmission(*admission);
        admission.reset();
    }

    void OnHandshake(const error_code& ec) {
        // Close may have run after this handler was queued, with a result that no longer matters.
        // The other handlers test isClosed for the same reason.
        if (isClosed) return;
        Uncount();
        if (ec || check.Found < 0) {
            // A party that is down is dialed again and again; the flag keeps its failures to one
            // line until a handshake ends well. Failures of accepted connections are not logged
            // here.
            if (check.Expected >= 0 && !link.dialers[check.Expected]->handshakeLogged) {
                link.dialers[check.Expected]->handshakeLogged = true;
                base::Logf("cosign: handshake with party {} ({}): {}", check.Expected,
                           link.parties[check.Expected].Endpoint, ec ? errText(ec) : "refused");
            }
            Close();
            return;
        }
        // peer and lastRead are set before the calls that need them: Connected files the
        // connection in up under peer, and ArmIdle counts from lastRead. Once Connected returns,
        // other threads can already send on it.
        peer = check.Found;
        lastRead = Clock::now();
        link.Connected(shared_from_this());
        ArmIdle();
        ArmBeat();
        ReadHeader();
    }

    // Uses the same timer as the handshake limit, and setting a new expiry cancels that wait.
    // Reads only update lastRead; when the timer fires it is set again for what remains. With a
    // limit of 30 s and the last read at 10 s, it fires at 30 s and is moved to 40 s.
    void ArmIdle() {
        deadline.expires_at(lastRead + link.limits.IdleTimeout);
        deadline.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->isClosed) return;
            if (Clock::now() >= self->lastRead + self->link.limits.IdleTimeout) {
                base::Logf("cosign: party {} silent for {} ms; connection closed", self->peer,
                           self->link.limits.IdleTimeout.count());
                self->Close();
                return;
            }
            self->ArmIdle();
        });
    }

    void ArmBeat() {
        // With an idle limit of 30 s, beats are queued every 10 s, so one late beat does not make
        // the connection look silent to a peer with the same limit. A beat is dropped when the
        // queue is full, and the next is tried as usual.
        beat.expires_after(link.limits.IdleTimeout / 3);
        beat.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->isClosed) return;
            base::Bytes frame;
            appendFrame(frame, kHeartbeat, {}, {});
            (void)self->Enqueue(std::move(frame));
            self->ArmBeat();
        });
    }

    void ReadHeader() {
        asio::async_read(
            stream, asio::buffer(header),
            [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnHeader(ec); });
    }

    void OnHeader(const error_code& ec) {
        if (isClosed) return;
        if (ec) return Close();
        lastRead = Clock::now();
        // The inverse of appendFrame: the bytes 00 00 01 2C give a body of 300.
        const std::size_t sessionLen = (std::size_t{header[2]} << 8) | header[3];
        const std::size_t bodyLen = (std::size_t{header[4]} << 24) |
                                    (std::size_t{header[5]} << 16) | (std::size_t{header[6]} << 8) |
                                    header[7];
        const std::uint8_t k = header[1];
        // Both lengths are checked before the buffers are resized, so a header cannot make this
        // node allocate more than its limits. After a bad header the start of the next frame is
        // unknown, hence the close and no attempt to go on.
        bool valid = header[0] == kWireVersion && sessionLen <= kMaxSessionID &&
                     bodyLen <= link.limits.MaxFrameBody;
        // A heartbeat must be empty. Its reading ends with the header, so any payload would be
        // taken for the next frame's header.
        if (k == kHeartbeat) {
            valid = valid && sessionLen == 0 && bodyLen == 0;
        } else {
            valid = valid && (k == static_cast<std::uint8_t>(FrameKind::kProtocol) ||
                              k == static_cast<std::uint8_t>(FrameKind::kControl));
        }
        if (!valid) {
            base::Logf("cosign: party {} sent a malformed frame header; connection closed", peer);
            return Close();
        }
        if (k == kHeartbeat) return ReadHeader();
        kind = static_cast<FrameKind>(k);
        session.resize(sessionLen);
        body.resize(bodyLen);
        // One read fills session first and then body, in the order appendFrame wrote them, and
        // completes when both are full.
        std::array<asio::mutable_buffer, 2> bufs{asio::buffer(session), asio::buffer(body)};
        asio::async_read(
            stream, bufs,
            [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnBody(ec); });
    }

    void OnBody(const error_code& ec) {
        if (isClosed) return;
        if (ec) return Close();
        lastRead = Clock::now();
        Frame f{peer, kind, std::move(session), std::move(body)};
        // A moved-from vector has no promised content, so both are set to empty before the next
        // frame uses them.
        session = {};
        body = {};
        // Runs on the link thread, before the next read is started. A slow handler therefore holds
        // up this peer and also the reads, writes and timers of the other connections.
        if (link.handler) link.handler(std::move(f));
        ReadHeader();
    }

    // Any thread.
    Queued Enqueue(base::Bytes frame) {
        bool start = false;
        {
            std::lock_guard lock(outMu);
            if (outClosed) return Queued::kClosed;
            // queued still counts the frames being written, so the limit bounds what the
            // connection holds in all and not just what waits in outbox.
            if (queued + frame.size() > link.limits.MaxQueuedBytes) return Queued::kFull;
            queued += frame.size();
            outbox.push_back(std::move(frame));
            // Only the caller that finds no write running starts one; frames queued later are
            // picked up by the running loop. This keeps a single write on the stream, whose writes
            // must not overlap.
            start = !writing;
            writing = true;
        }
        // The stream belongs to the link thread, so the write is handed over to it and not started
        // here.
        if (start) asio::post(link.ioc, [self = shared_from_this()] { self->WriteNext(); });
        return Queued::kOK;
    }

    void WriteNext() {
        if (isClosed) return;
        {
            std::lock_guard lock(outMu);
            // The test and the reset of writing share one lock with Enqueue. Were they apart, a
            // frame queued between them would see writing still true, start nothing and stay
            // unsent.
            if (outbox.empty()) {
                writing = false;
                return;
            }
            // The frames queued so far in one buffer: one record stream, few system calls.
            wbuf.clear();
            for (const auto& f : outbox)
                wbuf.insert(wbuf.end(), f.begin(), f.end());
            outbox.clear();
        }
        // Cancelling a timer cannot call back a handler that is already queued. Such a handler
        // finds a writeGen other than its gen and leaves the connection alone.
        const std::uint64_t gen = ++writeGen;
        writeTimer.expires_after(link.limits.WriteTimeout);
        writeTimer.async_wait([self = shared_from_this(), gen](const error_code& ec) {
            if (ec || self->isClosed || self->writeGen != gen) return;
            base::Logf("cosign: write to party {} stalled for {} ms; connection closed", self->peer,
                       self->link.limits.WriteTimeout.count());
            self->Close();
        });
        asio::async_write(stream, asio::buffer(wbuf),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              self->OnWritten(ec);
                          });
    }

    void OnWritten(const error_code& ec) {
        ++writeGen;  // the write limit's wait for this write is void now
        writeTimer.cancel();
        // Close has already set queued to 0, so going on to subtract the written bytes would wrap
        // it round to a huge number.
        if (isClosed) return;
        if (ec) return Close();
        {
            std::lock_guard lock(outMu);
            // The bytes leave the count only now that they are written, which is when Enqueue may
            // accept as many new ones.
            queued -= wbuf.size();
        }
        WriteNext();
    }

    // May be called repeatedly and from any step on the link thread. The caller must hold a
    // reference: Closed can drop the one in up while it is still using this object.
    void Close() {
        if (isClosed) return;
        isClosed = true;
        Uncount();
        error_code ignored;
        // Closes the socket without a TLS closing exchange. Pending reads and writes end with an
        // error, and their handlers then let go of the connection.
        stream.lowest_layer().close(ignored);
        deadline.cancel();
        writeTimer.cancel();
        beat.cancel();
        {
            std::lock_guard lock(outMu);
            // Set under the lock, so a sender that took this connection from up just before gets
            // kClosed and does not fill a queue that nobody empties.
            outClosed = true;
            outbox.clear();
            queued = 0;
        }
        // Comes last, when the connection is fully shut: it removes it from up and, for a dialed
        // one, sets the timer for the next attempt.
        link.Closed(*this);
    }
};

}  // namespace

std::shared_ptr<Conn> TLSLink::Impl::NewConn(int expected, tcp::socket socket) {
    auto c = std::make_shared<Conn>(*this, expected, std::move(socket));
    // Drops the entries of connections that are gone, so the list stays about as long as the
    // number still alive. Stop uses it to reach those not in up, such as ones still in their
    // handshake.
    live.remove_if([](const std::weak_ptr<Conn>& w) { return w.expired(); });
    live.push_back(c);
    return c;
}

void TLSLink::Impl::Accept() {
    // One accept is pending at a time, and the handler goes on with the next on each path but the
    // stop.
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopped) return;
        if (ec) {
            // Out of descriptors or memory, most likely: wait rather than spin.
            acceptRetry.expires_after(std::chrono::milliseconds(100));
            acceptRetry.async_wait([this](const error_code& e) {
                if (!e) Accept();
            });
            return;
        }
        Admit(std::move(socket));
        // evictionsLeft falls only when a newcomer pushes another out, so a listener with room
        // accepts without pause. When it is spent, accepting goes on at once only if the tick is
        // already over, and MakeRoom then begins a new one.
        if (evictionsLeft > 0 || Clock::now() >= tickStart + kEvictionTick) return Accept();
        // Full for a whole tick's newcomers: the kernel's queue holds the rest until the next.
        acceptRetry.expires_at(tickStart + kEvictionTick);
        acceptRetry.async_wait([this](const error_code& e) {
            if (!e) Accept();
        });
    });
}

void TLSLink::Impl::Admit(tcp::socket socket) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // AwaitHello peeks with a synchronous receive; on a blocking socket, a readiness that proves
    // false would hang the link thread.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return;  // gone already; the socket closes here
    const auto source = sourceOf(remote.address());
    // Comes before the insertion, so neither the source's count nor the total goes past its limit.
    MakeRoom(source);
    auto a = std::make_shared<Admission>(std::move(socket), source);
    a->inAll = admitted.insert(admitted.end(), a);
    auto& same = bySource[source];
    a->inSource = same.insert(same.end(), a);
    // A timer already running is set for an older admission, which expires first, so it needs no
    // change.
    if (!admissionLimitArmed) ArmAdmissionLimit();
    AwaitHello(a);
}

// Closes the oldest admitted from source when it has its most, else the oldest from the source
// with the most when the listener has its most; ties go to the one waiting longer.
void TLSLink::Impl::MakeRoom(const asio::ip::address& source) {
    std::shared_ptr<Admission> victim;
    auto same = bySource.find(source);
    if (same != bySource.end() && same->second.size() >= limits.MaxHandshakesPerSource) {
        // New admissions go to the back of the list, so the front has waited longest.
        victim = same->second.front();
    } else if (admitted.size() >= limits.MaxHandshakes) {
        const Admissions* most = nullptr;
        // With sources holding 3, 1 and 1 places, the first loses its oldest. A host that takes
        // many places thus pays for them itself, and a source with a single connection is
        // displaced only when no other has more.
        for (const auto& [src, list] : bySource) {
            if (!most || list.size() > most->size() ||
                (list.size() == most->size() && list.front()->since < most->front()->since)) {
                most = &list;
            }
        }
        // Not null: checkOptions requires MaxHandshakes to be at least 1, so a full table has an
        // entry, and with it a source.
        victim = most->front();
    }
    if (!victim) return;
    Drop(std::move(victim));
    ++droppedForRoom;
    ReportDrops();
    const auto now = Clock::now();
    // A tick begins with the first eviction after the last one ran out, not at fixed times.
    if (now >= tickStart + kEvictionTick) {
        tickStart = now;
        evictionsLeft = kEvictionsPerTick;
    }
    --evictionsLeft;
}

// Waits for the first bytes without a TLS session, which only a handshake record gets.
void TLSLink::Impl::AwaitHello(const std::shared_ptr<Admission>& a) {
    a->socket.async_wait(tcp::socket::wait_read, [this, a](const error_code& ec) {
        // The admission may have been dropped while this handler was queued.
        if (ec || a->ended) return;
        std::uint8_t first = 0;
        error_code e;
        // Peeking leaves the byte in the socket, where the TLS handshake must still find it as the
        // start of the ClientHello.
        const auto n = a->socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, e);
        if (e == asio::error::would_block) return AwaitHello(a);
        if (e || n == 0 || first != kHandshakeRecord) return Drop(a);
        // From here the socket belongs to the Conn. The Conn holds the admission strongly and the
        // admission refers back weakly, so the two do not keep each other alive.
        auto c = NewConn(-1, std::move(a->socket));
        a->conn = c;
        c->admission = a;
        c->Handshake(ssl::stream_base::server);
    });
}

// Closes with a reset rather than a FIN: no TIME_WAIT entry stays behind for each stranger.
void TLSLink::Impl::Drop(std::shared_ptr<Admission> a) {
    error_code ignored;
    const asio::socket_base::linger reset(true, 0);
    // Once the handshake has begun the admission's own socket is only a moved-from shell, so the
    // connection must be closed through its Conn.
    if (auto c = a->conn.lock()) {
        c->stream.lowest_layer().set_option(reset, ignored);
        return c->Close();  // which ends the admission
    }
    a->socket.set_option(reset, ignored);
    a->socket.close(ignored);
    EndAdmission(*a);
}

void TLSLink::Impl::EndAdmission(Admission& a) {
    if (a.ended) return;
    a.ended = true;
    const auto keep = *a.inAll;  // the lists may hold the last reference
    auto same = bySource.find(a.source);
    same->second.erase(a.inSource);
    // An empty list must not stay behind: MakeRoom calls front() on the lists it compares, and the
    // map would grow with each source ever seen.
    if (same->second.empty()) bySource.erase(same);
    admitted.erase(a.inAll);
}

// One timer for every admitted connection's limit: they are admitted in the order they expire.
void TLSLink::Impl::ArmAdmissionLimit() {
    // With nothing admitted the timer rests, and the next Admit starts it again.
    admissionLimitArmed = !admitted.empty();
    if (!admissionLimitArmed) return;
    admissionLimit.expires_at(admitted.front()->since + limits.AcceptHandshakeTimeout);
    admissionLimit.async_wait([this](const error_code& ec) {
        if (ec || stopped) return;
        const auto now = Clock::now();
        // The admission the timer was set for may have ended long ago. The loop then finds nothing
        // due, and the timer is set again for the one now oldest.
        while (!admitted.empty() &&
               admitted.front()->since + limits.AcceptHandshakeTimeout <= now) {
            Drop(admitted.front());
            ++droppedLate;
        }
        ReportDrops();
        ArmAdmissionLimit();
    });
}

void TLSLink::Impl::ReportDrops() {
    const auto now = Clock::now();
    // Counts that come too early for a line are kept and go into the next one, so no closure is
    // lost from the totals.
    if (droppedForRoom + droppedLate == 0 || now < lastDropLine + kDropLineEvery) return;
    base::Logf(
        "cosign: listener: connections closed in their handshake since the last such line: {} to "
        "make room (at most {} from one source, {} in all), {} at the {} ms limit",
        droppedForRoom, limits.MaxHandshakesPerSource, limits.MaxHandshakes, droppedLate,
        limits.AcceptHandshakeTimeout.count());
    droppedForRoom = droppedLate = 0;
    lastDropLine = now;
}

void TLSLink::Impl::Dial(int party) {
    auto hp = splitHostPort(parties[party].Endpoint);  // checked by New
    // The socket is not yet open; async_connect opens it with the protocol of each endpoint it
    // tries.
    auto c = NewConn(party, tcp::socket(ioc));
    c->ArmHandshake();
    auto connect = [](const std::shared_ptr<Conn>& c, const tcp::resolver::results_type& results) {
        asio::async_connect(c->stream.lowest_layer(), results,
                            [c](const error_code& ec, const tcp::endpoint&) {
                                if (c->isClosed) return;
                                if (ec) return c->Close();
                                c->Handshake(ssl::stream_base::client);
                            });
    };
    error_code ec;
    auto ip = asio::ip::make_address(hp->Host, ec);
    if (!ec) {
        // A literal address needs no lookup.
        connect(c, tcp::resolver::results_type::create(tcp::endpoint(ip, std::stoi(hp->Port)),
                                                       hp->Host, hp->Port));
        return;
    }
    // The thread holds the connection weakly: it is only ever destroyed on the link's thread.
    auto lookup = [gate = gate, weak = std::weak_ptr<Conn>(c), connect, host = hp->Host,
                   port = hp->Port] {
        // The resolver needs an io_context to exist, but the blocking resolve never runs it; a
        // local one keeps this thread off the link's.
        asio::io_context local;
        tcp::resolver resolver(local);
        error_code e;
        auto results = resolver.resolve(host, port, e);
        // Held until the post is done, so Stop cannot pass its own lock and go on to end the
        // io_context in the middle of it.
        std::lock_guard lock(gate->mu);
        if (!gate->ioc) return;
        asio::post(*gate->ioc, [weak, connect, e, results] {
            auto c = weak.lock();
            // The handshake limit may have closed the connection during the lookup. Closed has
            // then already arranged the next attempt, so a late answer is dropped.
            if (!c || c->isClosed) return;
            if (e) return c->Close();
            connect(c, results);
        });
    };
    try {
        std::thread(std::move(lookup)).detach();
    } catch (const std::system_error&) {
        c->Close();  // no thread to be had now: dialed again after the backoff
    }
}

void TLSLink::Impl::Connected(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> old;
    {
        std::lock_guard lock(mu);
        // The newest connection wins: when a peer connects again before this side has noticed that
        // the old link is dead, the new one takes its place.
        old = std::exchange(up[c->peer], c);
    }
    // Outside the lock, because Close calls Closed, which locks mu again and would deadlock.
    // Closed compares pointers, so the old connection does not remove the new one from up.
    if (old) old->Close();
    if (c->check.Expected >= 0) {
        dialers[c->peer]->backoff = limits.MinBackoff;
        dialers[c->peer]->handshakeLogged = false;
    }
    base::Logf("cosign: connected to party {}", c->peer);
}

void TLSLink::Impl::Closed(Conn& c) {
    bool wasUp = false;
    if (c.peer >= 0) {
        std::lock_guard lock(mu);
        if (up[c.peer].get() == &c) {
            up[c.peer].reset();
            wasUp = true;
        }
    }
    if (wasUp) base::Logf("cosign: connection to party {} closed", c.peer);
    // An accepted connection is not replaced from here, since it is the other side's task to dial
    // again.
    if (stopped || c.check.Expected < 0) return;
    Dialer& d = *dialers[c.check.Expected];
    const int party = c.check.Expected;
    // The wait uses the current backoff and doubles it for the next time. With limits of 100 and
    // 1,000 ms, repeated failures wait 100, 200, 400, 800 and then 1,000 ms, until Connected sets
    // it back to the least.
    d.timer.expires_after(d.backoff);
    d.backoff = std::min(d.backoff * 2, limits.MaxBackoff);
    d.timer.async_wait([this, party](const error_code& ec) {
        if (!ec && !stopped) Dial(party);
    });
}

namespace {

base::Result<void> checkOptions(const TLSLinkOptions& o) {
    const auto n = static_cast<int>(o.Parties.size());
    if (n < 2 || n > 255) return base::Failf("{} parties (want 2 to 255)", n);
    if (o.Self < 0 || o.Self >= n) return base::Failf("party {} out of range", o.Self);
    const auto& l = o.Limits;
    if (l.MaxFrameBody > kMaxFrameBody) {
        return base::Failf("frame body limit {} over {}", l.MaxFrameBody, kMaxFrameBody);
    }
    // An empty queue must have room for the largest frame Send lets through; otherwise such a
    // frame would be refused as "write queue full" for ever.
    if (l.MaxQueuedBytes < l.MaxFrameBody + kHeaderSize + kMaxSessionID) {
        return base::Failf("write queue limit {} below one whole frame", l.MaxQueuedBytes);
    }
    using std::chrono::milliseconds;
    if (l.MaxHandshakes == 0 || l.MaxHandshakes > kMostHandshakes ||
        l.MaxHandshakesPerSource == 0 || l.MaxHandshakesPerSource > l.MaxHandshakes) {
        return base::Failf(
            "handshake limits {} per source, {} in all (want 1 <= per source <= "
            "in all <= {})",
            l.MaxHandshakesPerSource, l.MaxHandshakes, kMostHandshakes);
    }
    if (l.HandshakeTimeout <= milliseconds(0) || l.AcceptHandshakeTimeout <= milliseconds(0) ||
        l.IdleTimeout <= milliseconds(0) || l.WriteTimeout <= milliseconds(0) ||
        l.MinBackoff <= milliseconds(0) || l.MaxBackoff < l.MinBackoff) {
        return base::Failf("time limits must be positive, the backoff's least below its most");
    }
    for (int i = 0; i < n; ++i) {
        const auto& p = o.Parties[static_cast<std::size_t>(i)];
        const unsigned char* in = p.PublicKey.data();
        // Accepts a DER public key of any type OpenSSL can read; whether the type is supported is
        // not tested here.
        detail::PKey key(d2i_PUBKEY(nullptr, &in, static_cast<long>(p.PublicKey.size())));
        ERR_clear_error();
        if (!key || in != p.PublicKey.data() + p.PublicKey.size()) {
            return base::Failf("party {}: pinned key is not a DER public key", i);
        }
        // PartyOf answers with the first match, so with a shared key the later party could never
        // be recognised.
        for (int j = 0; j < i; ++j) {
            if (sameBytes(o.Parties[static_cast<std::size_t>(j)].PublicKey, p.PublicKey)) {
                return base::Failf("party {}: pinned key also pinned for party {}", i, j);
            }
        }
        // A node does not dial itself, so its own endpoint is not checked. Those of higher parties
        // are, although they too are not dialed.
        if (i == o.Self) continue;
        auto hp = splitHostPort(p.Endpoint);
        if (!hp) return base::FailWrapf(std::move(hp.error()), "party {}", i);
        if (hp->Host.empty())
            return base::Failf("party {}: address {}: missing host", i, p.Endpoint);
    }
    return base::Ok();
}

base::Result<void> setUpContext(ssl::context& ctx,
                                const base::SecretBytes& pem,
                                base::ByteView pinned,
                                int self,
                                TLSLink::Impl* impl) {
    auto key = detail::ParsePrivateKey(pem);
    if (!key) return base::FailWrap(std::move(key.error()), "private key");
    auto der = detail::PublicDER(key->get());
    if (!der) return base::FailWrap(std::move(der.error()), "private key");
    // A key that belongs to another party stops the start here with a clear reason; otherwise the
    // peers would refuse each handshake.
    if (!sameBytes(*der, pinned)) {
        return base::Failf("private key is not the key pinned for party {}", self);
    }
    auto cert = detail::SelfSignedCert(key->get());
    if (!cert) return base::Fail(std::move(cert.error()));
    SSL_CTX* c = ctx.native_handle();
    // The context takes its own references to the certificate and the key, so cert and key may end
    // with this function.
    bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
              SSL_CTX_use_certificate(c, cert->get()) == 1 &&
              SSL_CTX_use_PrivateKey(c, key->get()) == 1 && SSL_CTX_check_private_key(c) == 1 &&
              SSL_CTX_set_num_tickets(c, 0) == 1;
    ERR_clear_error();
    if (!ok) return base::Failf("set up tls context");
    // No resumption: every connection proves its key afresh.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Verification is asked for in both roles, and a client that sends no certificate is refused.
    // Without these flags an accepted peer would not be asked for one and verifyPeer would not
    // decide about it.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The context keeps impl as a bare pointer. It stays good because ctx is a member of that same
    // Impl, which lives on the heap and is not moved.
    SSL_CTX_set_cert_verify_callback(c, verifyPeer, impl);
    return base::Ok();
}

base::Result<tcp::endpoint> listenEndpoint(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return base::Fail(std::move(hp.error()));
    const auto port = static_cast<std::uint16_t>(std::stoul(hp->Port));
    // An empty host means all interfaces, starting with IPv6; Start falls back to IPv4 when no
    // IPv6 socket can be opened.
    if (hp->Host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), port);
    error_code ec;
    auto ip = asio::ip::make_address(hp->Host, ec);
    if (!ec) return tcp::endpoint(ip, port);
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    // Blocks the thread that calls Start, and of several results only the first is used.
    auto results = resolver.resolve(hp->Host, hp->Port, ec);
    if (ec || results.empty()) return base::Failf("lookup {}: {}", hp->Host, errText(ec));
    return results.begin()->endpoint();
}

}  // namespace

base::Result<std::unique_ptr<TLSLink>> TLSLink::New(TLSLinkOptions opts) {
    if (auto ok = checkOptions(opts); !ok)
        return base::FailWrap(std::move(ok.error()), "cosign tls");
    auto impl = std::make_unique<Impl>();
    auto ok = setUpContext(impl->ctx, opts.PrivateKeyPEM,
                           opts.Parties[static_cast<std::size_t>(opts.Self)].PublicKey, opts.Self,
                           impl.get());
    // Both parses come before the Clear, and their results are tested only after it, so the
    // caller's PEM is wiped on failure too.
    auto signKey = detail::ParsePrivateKey(opts.PrivateKeyPEM);
    opts.PrivateKeyPEM.Clear();  // the context and signKey hold the key from here on
    if (!ok) return base::FailWrap(std::move(ok.error()), "cosign tls");
    if (!signKey) return base::FailWrap(std::move(signKey.error()), "cosign tls");
    impl->signKey = std::move(*signKey);
    for (const TLSParty& p : opts.Parties)
        impl->pinned.push_back(detail::ParsePublicDER(p.PublicKey));
    impl->self = opts.Self;
    impl->parties = std::move(opts.Parties);
    impl->limits = opts.Limits;
    impl->listenAddr = std::move(opts.ListenAddr);
    impl->up.resize(impl->parties.size());
    // The vector has an entry for each party so that it can be indexed by party number; those not
    // dialed, this node among them, are null.
    for (int i = 0; i < static_cast<int>(impl->parties.size()); ++i) {
        impl->dialers.push_back(i < impl->self ? std::make_unique<Impl::Dialer>(impl->ioc)
                                               : nullptr);
    }
    return std::unique_ptr<TLSLink>(new TLSLink(std::move(impl)));
}

TLSLink::TLSLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TLSLink::~TLSLink() {
    Stop();
}

base::Result<void> TLSLink::Start() {
    Impl& m = *impl_;
    if (m.started) base::Panic("cosign: TLSLink started twice");
    auto ep = listenEndpoint(m.listenAddr);
    if (!ep) return base::FailWrapf(std::move(ep.error()), "cosign tls: listen {}", m.listenAddr);
    error_code ec;
    // Closes the acceptor and reports the error held in ec. started is still false at that point,
    // so Stop has nothing to do and Start may be tried again.
    auto fail = [&](std::string_view op) {
        error_code ignored;
        m.acceptor.close(ignored);
        return base::Failf("cosign tls: listen {}: {}: {}", m.listenAddr, op, errText(ec));
    };
    const bool any6 = ep->address().is_v6() && ep->address().is_unspecified();
    m.acceptor.open(ep->protocol(), ec);
    if (ec && any6) {
        *ep = tcp::endpoint(asio::ip::address_v4::any(), ep->port());
        m.acceptor.open(ep->protocol(), ec);
    }
    if (ec) return fail("socket");
    m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Tested afresh and not through any6, since the endpoint may have become an IPv4 one above.
    // With v6_only off, one socket takes both families.
    if (ep->address().is_v6() && ep->address().is_unspecified()) {
        m.acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    m.acceptor.bind(*ep, ec);
    if (ec) return fail("bind");
    m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    // Asked of the socket because a configured port of 0 lets the system choose one.
    m.port = m.acceptor.local_endpoint(ec).port();
    m.started = true;
    m.gate->ioc = &m.ioc;
    m.work.emplace(m.ioc.get_executor());
    // Nothing runs until the thread below calls ioc.run(), so the state set up here needs no lock.
    m.Accept();
    for (int p = 0; p < m.self; ++p) {
        m.dialers[p]->backoff = m.limits.MinBackoff;
        asio::post(m.ioc, [&m, p] { m.Dial(p); });
    }
    m.thread = std::thread([&m] { m.ioc.run(); });
    return base::Ok();
}

// Joins the link thread, so it must not be called from the frame handler, which runs on that
// thread. A second call, or one without a Start that succeeded, does nothing.
void TLSLink::Stop() {
    Impl& m = *impl_;
    if (!m.started || m.stopped) return;
    {
        // Comes first so that lookups still running find no io_context and drop their answers;
        // Stop does not wait for them.
        std::lock_guard lock(m.gate->mu);
        m.gate->ioc = nullptr;
    }
    m.ioc.stop();
    if (m.thread.joinable()) m.thread.join();
    // The link's thread is gone: what it owned is this thread's now.
    m.stopped = true;
    m.work.reset();
    error_code ignored;
    m.acceptor.close(ignored);
    m.acceptRetry.cancel();
    for (auto& d : m.dialers) {
        if (!d) continue;
        d->timer.cancel();
    }
    // stopped is already true here, so Closed removes the connections from up but sets no timer to
    // dial again.
    for (auto& w : m.live) {
        if (auto c = w.lock()) c->Close();
    }
    m.live.clear();
    m.admissionLimit.cancel();
    // The connections in their handshake gave up their places when closed above; what remains are
    // bare sockets still waiting for their first bytes.
    while (!m.admitted.empty())
        m.Drop(m.admitted.front());
}

std::uint16_t TLSLink::ListenPort() const {
    return impl_->port;
}

int TLSLink::Self() const {
    return impl_->self;
}

int TLSLink::Parties() const {
    return static_cast<int>(impl_->parties.size());
}

base::Result<void> TLSLink::Send(int to,
                                 FrameKind kind,
                                 base::ByteView session,
                                 base::ByteView body) {
    Impl& m = *impl_;
    // The sizes are checked here because appendFrame would cut them and the receiver would close
    // the connection over a frame beyond its limits.
    if (body.size() > m.limits.MaxFrameBody) {
        return base::FailWrapf(ErrFrameTooLarge, "cosign send to party {}: body of {} bytes", to,
                               body.size());
    }
    if (session.size() > kMaxSessionID) {
        return base::FailWrapf(ErrFrameTooLarge, "cosign send to party {}: session id of {} bytes",
                               to, session.size());
    }
    if (to < 0 || to >= Parties() || to == m.self) {
        return base::FailWrapf(ErrPeerUnreachable, "cosign send to party {}: no such peer", to);
    }
    std::shared_ptr<Conn> c;
    {
        // The lock covers only the copy of the pointer. The copy keeps the connection alive should
        // it be replaced meanwhile, and Enqueue then answers kClosed.
        std::lock_guard lock(m.mu);
        c = m.up[static_cast<std::size_t>(to)];
    }
    if (!c) return base::FailWrapf(ErrPeerUnreachable, "cosign send to party {}", to);
    base::Bytes frame;
    appendFrame(frame, static_cast<std::uint8_t>(kind), session, body);
    switch (c->Enqueue(std::move(frame))) {
        // Means queued, not delivered: if the connection closes before the write, the frame is
        // lost and the sender is not told.
        case Conn::Queued::kOK:
            return base::Ok();
        case Conn::Queued::kFull:
            return base::FailWrapf(ErrPeerUnreachable, "cosign send to party {}: write queue full",
                                   to);
        case Conn::Queued::kClosed:
            break;
    }
    return base::FailWrapf(ErrPeerUnreachable, "cosign send to party {}", to);
}

std::vector<int> TLSLink::Reachable() const {
    std::vector<int> out;
    // The answer is a snapshot; a party in it may be gone by the time the caller sends.
    std::lock_guard lock(impl_->mu);
    for (std::size_t i = 0; i < impl_->up.size(); ++i) {
        if (impl_->up[i]) out.push_back(static_cast<int>(i));
    }
    return out;
}

void TLSLink::OnFrame(std::function<void(Frame)> handler) {
    // The link thread reads the handler without a lock, so it must be in place before that thread
    // starts.
    if (impl_->started) base::Panic("cosign: TLSLink handler set after Start");
    impl_->handler = std::move(handler);
}

base::Result<base::Bytes> TLSLink::SignWithKey(base::ByteView msg) const {
    return detail::SignWith(impl_->signKey.get(), msg);
}

bool TLSLink::VerifyFrom(int party, base::ByteView msg, base::ByteView sig) const {
    if (party < 0 || party >= Parties()) return false;
    EVP_PKEY* key = impl_->pinned[static_cast<std::size_t>(party)].get();
    // The null test covers a pinned key that was refused when parsed; no signature counts as valid
    // for that party.
    return key && detail::VerifyWith(key, msg, sig);
}

}  // namespace links
