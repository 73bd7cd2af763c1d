// clang-format off
#include <utility>  // first: g++ 12 in C++23 mode needs it before the Asio headers
// clang-format on

#include "link/tls_link.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "link/tls_identity.h"
#include "link/tls_key_internal.h"
#include "support/flood_slot.h"
#include "support/log_capture.h"

namespace links {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// How long a test waits for something that should happen at once; only a broken link waits it out.
constexpr auto kPatience = 10s;

bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Whether fd has something to read (or has ended) within kPatience; a plain socket's blocking
// read would wait for ever on a link that forgot to close.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(kPatience / 1ms)) == 1;
}

// True once the other side has ended the plain connection s, whatever it wrote before.
bool endedByPeer(tcp::socket& s) {
    char buf[4096];
    error_code ec;
    while (!ec) {
        if (!readable(s.native_handle())) return false;
        s.read_some(asio::buffer(buf), ec);
    }
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// A hand-driven peer's context: a self-signed certificate over key unless key is null, and no
// check of what the other side presents.
void presentKey(ssl::context& ctx, const base::SecretBytes* key) {
    SSL_CTX* c = ctx.native_handle();
    if (key) {
        auto k = detail::ParsePrivateKey(*key);
        auto cert = detail::SelfSignedCert(k->get());
        SSL_CTX_use_certificate(c, cert->get());
        SSL_CTX_use_PrivateKey(c, k->get());
    }
    ctx.set_verify_mode(ssl::verify_none);
}

base::Bytes bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// A frame in the wire form, written out here on its own so that the test pins the format.
base::Bytes wire(std::uint8_t version,
                 std::uint8_t kind,
                 std::uint16_t sessionLen,
                 std::uint32_t bodyLen,
                 std::string_view rest = {}) {
    base::Bytes out;
    out.reserve(8 + rest.size());
    out.push_back(version);
    out.push_back(kind);
    for (int shift : {8, 0})
        out.push_back(static_cast<std::uint8_t>(sessionLen >> shift));
    for (int shift : {24, 16, 8, 0})
        out.push_back(static_cast<std::uint8_t>(bodyLen >> shift));
    for (char c : rest)
        out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// What a link delivered, for the test thread to wait on.
class Inbox {
public:
    std::function<void(Frame)> Handler() {
        return [this](Frame f) {
            std::lock_guard lock(mu_);
            frames_.push_back(std::move(f));
            cv_.notify_all();
        };
    }
    // Waits until at least n frames are in; returns all of them.
    std::vector<Frame> WaitFor(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kPatience, [&] { return frames_.size() >= n; });
        return frames_;
    }
    std::size_t Count() {
        std::lock_guard lock(mu_);
        return frames_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Frame> frames_;
};

// The parties of one test: keys of both types taken (odd parties Ed25519, even ones P-256), and
// endpoints filled in as links start.
struct Cluster {
    explicit Cluster(int n) {
        for (int i = 0; i < n; ++i) {
            auto k = NewTLSKey(i % 2 ? TLSKeyType::kEd25519 : TLSKeyType::kP256);
            if (!k) std::abort();
            Keys.push_back(std::move(*k));
            Parties.push_back({"127.0.0.1:0", Keys.back().PublicDER});
        }
    }
    TLSLinkOptions Options(int self, std::uint16_t port = 0) const {
        TLSLinkOptions o;
        o.Self = self;
        o.Parties = Parties;
        o.ListenAddr = "127.0.0.1:" + std::to_string(port);
        o.PrivateKeyPEM = Keys[static_cast<std::size_t>(self)].PrivatePEM;
        o.Limits = Limits;
        return o;
    }
    // A started link for party self, its endpoint recorded for the parties that dial it.
    std::unique_ptr<TLSLink> Start(int self, Inbox& inbox, std::uint16_t port = 0) {
        auto link = TLSLink::New(Options(self, port));
        if (!link) {
            ADD_FAILURE() << link.error().Message();
            return nullptr;
        }
        (*link)->OnFrame(inbox.Handler());
        if (auto ok = (*link)->Start(); !ok) {
            ADD_FAILURE() << ok.error().Message();
            return nullptr;
        }
        Parties[static_cast<std::size_t>(self)].Endpoint =
            "127.0.0.1:" + std::to_string((*link)->ListenPort());
        return std::move(*link);
    }

    std::vector<TLSKeyPair> Keys;
    std::vector<TLSParty> Parties;
    TLSLinkLimits Limits;
};

// A peer driven by hand over OpenSSL: any key or none, any protocol versions, any bytes.
class RawTLS {
public:
    explicit RawTLS(const base::SecretBytes* key, int maxVersion = TLS1_3_VERSION)
        : ctx_(ssl::context::tls), socket_(ioc_) {
        SSL_CTX_set_max_proto_version(ctx_.native_handle(), maxVersion);
        presentKey(ctx_, key);
    }

    std::uint16_t Listen() {
        acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return acceptor_->local_endpoint().port();
    }
    // Accepts one connection and runs the server side of the handshake.
    error_code AcceptHandshake() {
        error_code ec = run([&](auto done) { acceptor_->async_accept(socket_, done); });
        if (ec) return ec;
        stream_.emplace(std::move(socket_), ctx_);
        return run([&](auto done) { stream_->async_handshake(ssl::stream_base::server, done); });
    }
    error_code DialHandshake(std::uint16_t port) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        error_code ec = run([&](auto done) { socket_.async_connect(ep, done); });
        if (ec) return ec;
        stream_.emplace(std::move(socket_), ctx_);
        return run([&](auto done) { stream_->async_handshake(ssl::stream_base::client, done); });
    }
    error_code Write(base::ByteView b) {
        return run([&](auto done) {
            asio::async_write(*stream_, asio::buffer(b.data(), b.size()),
                              [done](error_code ec, std::size_t) { done(ec); });
        });
    }
    // True once the other side has ended the connection; false if it still holds it open
    // after kPatience.
    bool ClosedByPeer() {
        std::vector<std::uint8_t> sink(1 << 20);
        error_code ec = run([&](auto done) {
            asio::async_read(*stream_, asio::buffer(sink),
                             [done](error_code e, std::size_t) { done(e); });
        });
        return ec && ec != asio::error::timed_out;
    }

private:
    template <typename Start>
    error_code run(Start start) {
        std::optional<error_code> result;
        start([&](error_code ec) { result = ec; });
        ioc_.restart();
        ioc_.run_for(kPatience);
        if (result) return *result;
        error_code ignored;
        (stream_ ? stream_->lowest_layer() : socket_).close(ignored);
        ioc_.restart();
        ioc_.run();
        return asio::error::timed_out;
    }

    asio::io_context ioc_;
    ssl::context ctx_;
    tcp::socket socket_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<ssl::stream<tcp::socket>> stream_;
};

TEST(TLSLink, ThreePartiesExchangeFramesInOrder) {
    Cluster cl(3);
    Inbox in[3];
    std::unique_ptr<TLSLink> link[3];
    for (int i = 0; i < 3; ++i) {
        link[i] = cl.Start(i, in[i]);
        ASSERT_TRUE(link[i]);
        // One endpoint by name, looked up on each dial.
        if (i == 0) cl.Parties[0].Endpoint = "localhost:" + std::to_string(link[0]->ListenPort());
    }
    for (int i = 0; i < 3; ++i) {
        std::vector<int> others;
        for (int j = 0; j < 3; ++j) {
            if (j != i) others.push_back(j);
        }
        ASSERT_TRUE(eventually([&] { return link[i]->Reachable() == others; })) << i;
    }
    constexpr int kFrames = 200;
    for (int k = 0; k < kFrames; ++k) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                if (i == j) continue;
                auto kind = k % 2 ? FrameKind::kControl : FrameKind::kProtocol;
                // Bodies of every size class, up to a whole one, and empty sessions among them.
                std::string body = k == 7 ? std::string(kMaxFrameBody, 'x')
                                          : std::to_string(i) + ">" + std::to_string(k);
                std::string session = k % 3 ? "s" + std::to_string(j) : "";
                ASSERT_TRUE(link[i]->Send(j, kind, bytes(session), bytes(body)));
            }
        }
    }
    for (int j = 0; j < 3; ++j) {
        auto got = in[j].WaitFor(2 * kFrames);
        ASSERT_EQ(got.size(), 2u * kFrames) << "party " << j;
        int next[3] = {0, 0, 0};
        for (const auto& f : got) {
            ASSERT_NE(f.From, j);
            const int k = next[f.From]++;
            std::string body = k == 7 ? std::string(kMaxFrameBody, 'x')
                                      : std::to_string(f.From) + ">" + std::to_string(k);
            EXPECT_EQ(f.Body, bytes(body)) << f.From << " to " << j;
            EXPECT_EQ(f.Session, bytes(k % 3 ? "s" + std::to_string(j) : ""));
            EXPECT_EQ(f.Kind, k % 2 ? FrameKind::kControl : FrameKind::kProtocol);
        }
    }
}

// Party 1 of 3 listens for party 2 only; each peer below writes a good frame after its
// handshake, which must reach the handler exactly when the peer is the one pinned.
TEST(TLSLink, ListenerTakesOnlyThePinnedPartiesThatDialIt) {
    Cluster cl(3);
    auto stranger = NewTLSKey();
    ASSERT_TRUE(stranger);
    struct Case {
        const char* name;
        const base::SecretBytes* key;
        int maxVersion;
        bool accepted;
    };
    const Case cases[] = {
        {"the party that dials it", &cl.Keys[2].PrivatePEM, TLS1_3_VERSION, true},
        {"a key pinned for no party", &stranger->PrivatePEM, TLS1_3_VERSION, false},
        {"its own key", &cl.Keys[1].PrivatePEM, TLS1_3_VERSION, false},
        {"a party it dials itself", &cl.Keys[0].PrivatePEM, TLS1_3_VERSION, false},
        {"no certificate", nullptr, TLS1_3_VERSION, false},
        {"TLS 1.2 only", &cl.Keys[2].PrivatePEM, TLS1_2_VERSION, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox in;
        auto link = cl.Start(1, in);
        ASSERT_TRUE(link);
        RawTLS peer(c.key, c.maxVersion);
        error_code ec = peer.DialHandshake(link->ListenPort());
        if (c.maxVersion != TLS1_3_VERSION) {
            EXPECT_TRUE(ec) << "a TLS 1.2 handshake went through";
        } else {
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_FALSE(peer.Write(wire(1, 1, 1, 2, "sxy")));
        }
        if (c.accepted) {
            auto got = in.WaitFor(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].From, 2);
            EXPECT_EQ(got[0].Body, bytes("xy"));
            EXPECT_EQ(link->Reachable(), std::vector<int>{2});
        } else {
            EXPECT_TRUE(peer.ClosedByPeer());
            EXPECT_EQ(in.Count(), 0u);
            EXPECT_TRUE(link->Reachable().empty());
        }
    }
}

// A peer that comes back while its old connection still looks open (its host vanished) is
// taken on the new one, and the old one is closed rather than left to the idle limit.
TEST(TLSLink, ANewConnectionFromAPeerReplacesItsOldOne) {
    Cluster cl(2);
    Inbox in;
    auto link = cl.Start(0, in);
    ASSERT_TRUE(link);
    RawTLS before(&cl.Keys[1].PrivatePEM);
    ASSERT_FALSE(before.DialHandshake(link->ListenPort()));
    ASSERT_FALSE(before.Write(wire(1, 1, 0, 3, "old")));
    ASSERT_EQ(in.WaitFor(1).size(), 1u);
    RawTLS after(&cl.Keys[1].PrivatePEM);
    ASSERT_FALSE(after.DialHandshake(link->ListenPort()));
    EXPECT_TRUE(before.ClosedByPeer());
    ASSERT_FALSE(after.Write(wire(1, 1, 0, 3, "new")));
    auto got = in.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Body, bytes("new"));
    EXPECT_EQ(link->Reachable(), std::vector<int>{1});
}

// Party 1 dials party 0's endpoint, where a hand-driven server presents some key.
TEST(TLSLink, DialerTakesOnlyThePartyItDialed) {
    Cluster cl(3);
    auto stranger = NewTLSKey();
    ASSERT_TRUE(stranger);
    struct Case {
        const char* name;
        const base::SecretBytes* key;
        bool accepted;
    };
    const Case cases[] = {
        {"the party dialed", &cl.Keys[0].PrivatePEM, true},
        {"a key pinned for no party", &stranger->PrivatePEM, false},
        {"another party's key", &cl.Keys[2].PrivatePEM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log;
        RawTLS server(c.key);
        cl.Parties[0].Endpoint = "127.0.0.1:" + std::to_string(server.Listen());
        Inbox in;
        auto link = cl.Start(1, in);
        ASSERT_TRUE(link);
        error_code ec = server.AcceptHandshake();
        if (!c.accepted) {
            EXPECT_TRUE(ec) << "the link finished a handshake with the wrong key";
            EXPECT_TRUE(link->Reachable().empty());
            EXPECT_EQ(in.Count(), 0u);
            // The operator learns which party's key is wrong.
            EXPECT_TRUE(eventually([&] {
                return log.Has("cosign: handshake with party 0 (" + cl.Parties[0].Endpoint + "): ");
            }));
            continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_FALSE(server.Write(wire(1, 2, 0, 1, "z")));
        auto got = in.WaitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].From, 0);
        EXPECT_EQ(got[0].Kind, FrameKind::kControl);
        EXPECT_EQ(link->Reachable(), std::vector<int>{0});
    }
}

// An authenticated peer that sends a bad header loses its connection at once: the link reads
// nothing the header announces (the oversized body below is never sent).
TEST(TLSLink, BadHeaderClosesTheConnection) {
    struct Case {
        const char* name;
        base::Bytes header;
    };
    const Case cases[] = {
        {"body over the limit", wire(1, 1, 0, kMaxFrameBody + 1)},
        {"session over the limit", wire(1, 1, kMaxSessionID + 1, 0)},
        {"unknown version", wire(2, 1, 0, 0)},
        {"unknown kind", wire(1, 3, 0, 0)},
        {"heartbeat with a body", wire(1, 0, 0, 1, "x")},
    };
    Cluster cl(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox in;
        auto link = cl.Start(0, in);
        ASSERT_TRUE(link);
        RawTLS peer(&cl.Keys[1].PrivatePEM);
        ASSERT_FALSE(peer.DialHandshake(link->ListenPort()));
        ASSERT_FALSE(peer.Write(wire(1, 1, 0, 2, "ok")));
        ASSERT_EQ(in.WaitFor(1).size(), 1u);
        ASSERT_FALSE(peer.Write(c.header));
        EXPECT_TRUE(peer.ClosedByPeer());
        EXPECT_TRUE(eventually([&] { return link->Reachable().empty(); }));
        EXPECT_EQ(in.Count(), 1u);
    }
}

// Either side of a pair stops and comes back on the same port; frames flow both ways again.
TEST(TLSLink, ReconnectsToARestartedPeer) {
    for (int restarted : {0, 1}) {
        SCOPED_TRACE(restarted);
        Cluster cl(2);
        cl.Limits.MaxBackoff = 200ms;
        Inbox in[2];
        std::unique_ptr<TLSLink> link[2];
        for (int i = 0; i < 2; ++i)
            link[i] = cl.Start(i, in[i]);
        ASSERT_TRUE(link[0] && link[1]);
        ASSERT_TRUE(eventually([&] { return link[1]->Reachable() == std::vector<int>{0}; }));
        ASSERT_TRUE(eventually([&] { return link[0]->Reachable() == std::vector<int>{1}; }));

        const std::uint16_t port = link[restarted]->ListenPort();
        link[restarted].reset();
        const int other = 1 - restarted;
        ASSERT_TRUE(eventually([&] { return link[other]->Reachable().empty(); }));
        EXPECT_FALSE(link[other]->Send(restarted, FrameKind::kProtocol, {}, bytes("lost")));
        in[restarted].~Inbox();
        new (&in[restarted]) Inbox();
        link[restarted] = cl.Start(restarted, in[restarted], port);
        ASSERT_TRUE(link[restarted]);
        ASSERT_TRUE(eventually([&] { return link[0]->Reachable() == std::vector<int>{1}; }));
        ASSERT_TRUE(eventually([&] { return link[1]->Reachable() == std::vector<int>{0}; }));
        ASSERT_TRUE(link[0]->Send(1, FrameKind::kProtocol, bytes("s"), bytes("to one")));
        ASSERT_TRUE(link[1]->Send(0, FrameKind::kProtocol, bytes("s"), bytes("to zero")));
        auto to1 = in[1].WaitFor(1);
        auto to0 = in[0].WaitFor(1);
        ASSERT_FALSE(to1.empty());
        ASSERT_FALSE(to0.empty());
        EXPECT_EQ(to1.back().Body, bytes("to one"));
        EXPECT_EQ(to0.back().Body, bytes("to zero"));
    }
}

// A peer that took the TCP connection and never speaks TLS, and one that connected and never
// speaks: Stop does not wait for the handshake limit, and closes both.
TEST(TLSLink, StopReturnsWhilePeersHangInTheHandshake) {
    Cluster cl(2);
    cl.Limits.HandshakeTimeout = 60s;
    cl.Limits.AcceptHandshakeTimeout = 60s;
    asio::io_context ioc;
    tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    cl.Parties[0].Endpoint = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    Inbox in;
    auto link = cl.Start(1, in);
    ASSERT_TRUE(link);
    ASSERT_TRUE(readable(silent.native_handle()));
    tcp::socket dialed = silent.accept();  // the link's connection, left without an answer
    tcp::socket mute(ioc);
    mute.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), link->ListenPort()));

    const auto start = std::chrono::steady_clock::now();
    link->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, cl.Limits.HandshakeTimeout / 6);
    EXPECT_TRUE(endedByPeer(dialed));
    EXPECT_TRUE(endedByPeer(mute));
}

// What a stranger does on each connection it opens.
enum class Stranger {
    kIdle,         // nothing
    kJunk,         // bytes that are not TLS
    kHelloOnly,    // a TLS ClientHello, then nothing
    kNoKey,        // a whole TLS handshake without a certificate
    kUnpinnedKey,  // a whole TLS handshake with a key pinned for no party
};

// The first flight of a TLS 1.3 client, made once through memory buffers.
base::Bytes clientHello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* tls = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(tls, in, out);
    (void)SSL_connect(tls);  // wants the server's answer
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    base::Bytes hello(data, data + n);
    SSL_free(tls);
    SSL_CTX_free(ctx);
    return hello;
}

// Strangers that keep Count connections open from one loopback source address to a port, and
// open another as soon as one ends: until Hold, and for kPatience at most.
class Flood {
public:
    Flood(std::string_view source,
          std::uint16_t port,
          int count,
          Stranger what,
          const base::SecretBytes* key)
        : ctx_(ssl::context::tls),
          source_(asio::ip::make_address(source)),
          target_(asio::ip::make_address("127.0.0.1"), port),
          what_(what),
          end_(std::chrono::steady_clock::now() + kPatience) {
        presentKey(ctx_, key);
        if (what == Stranger::kHelloOnly) hello_ = clientHello();
        for (int i = 0; i < count; ++i)
            slots_.push_back(std::make_unique<Slot>(ioc_));
        for (auto& s : slots_)
            open(*s);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Flood() {
        ioc_.stop();
        thread_.join();
    }
    // Connections made so far.
    int Opened() const { return opened_.load(); }
    // Opens no more connections; those open stay so.
    void Hold() { held_ = true; }
    // Whether no connect is under way (one whose SYN the listener's full queue dropped is sent
    // again seconds later).
    bool Settled() const { return connecting_.load() == 0; }

private:
    struct Slot {
        explicit Slot(asio::io_context& ioc) : retry(ioc) {}
        std::optional<ssl::stream<tcp::socket>> stream;
        asio::steady_timer retry;
        std::array<char, 4096> buf{};
    };

    void open(Slot& s) {
        if (held_ || std::chrono::steady_clock::now() > end_) return;
        s.stream.emplace(ioc_, ctx_);
        auto& sock = s.stream->next_layer();
        error_code ec;
        sock.open(tcp::v4(), ec);
        if (!ec) sock.bind(tcp::endpoint(source_, 0), ec);
        if (ec) return later(s);
        ++connecting_;
        sock.async_connect(target_, [this, &s](const error_code& e) {
            --connecting_;
            if (e) return later(s);
            ++opened_;
            speak(s);
        });
    }

    void speak(Slot& s) {
        auto write = [this, &s](base::ByteView b) {
            asio::async_write(s.stream->next_layer(), asio::buffer(b.data(), b.size()),
                              [this, &s](const error_code&, std::size_t) { waitEnd(s); });
        };
        switch (what_) {
            case Stranger::kIdle:
                return waitEnd(s);
            case Stranger::kJunk:
                return write(junk_);
            case Stranger::kHelloOnly:
                return write(hello_);
            case Stranger::kNoKey:
            case Stranger::kUnpinnedKey:
                return s.stream->async_handshake(ssl::stream_base::client,
                                                 [this, &s](const error_code&) { waitEnd(s); });
        }
    }

    // Reads whatever comes until the listener ends the connection, then opens another.
    void waitEnd(Slot& s) {
        support::ReadUntilEnded(s.stream->next_layer(), s.buf, [this, &s] { open(s); });
    }

    void later(Slot& s) {
        support::RetrySoon(s.retry, [this, &s] { open(s); });
    }

    asio::io_context ioc_;
    ssl::context ctx_;
    asio::ip::address source_;
    tcp::endpoint target_;
    Stranger what_;
    std::chrono::steady_clock::time_point end_;
    base::Bytes hello_;
    const base::Bytes junk_ = bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<int> opened_{0};
    std::atomic<bool> held_{false};
    std::atomic<int> connecting_{0};
    std::thread thread_;
};

// The connections to a listener on port, by peer address, as the kernel lists them: those it has
// accepted and not closed (established, or ended by the peer only), or with Queued those not
// accepted yet, which have no inode: in its accept queue, or halfway there (SYN_RECV: the queue
// was full when the client's ACK came, so the client thinks itself connected). The table is read
// in pieces while it changes, so an entry can come more than once: the inode tells.
enum class Listed { kHeld, kQueued };
std::map<std::string, int> listedAt(std::uint16_t port, Listed which = Listed::kHeld) {
    std::map<std::string, int> held;
    std::set<std::string> seen;
    const std::string listener = fmt::format("0100007F:{:04X}", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const bool queued = inode == "0" && (state == "01" || state == "08" || state == "03");
        const bool accepted = inode != "0" && (state == "01" || state == "08");
        if (local != listener || !(which == Listed::kQueued ? queued : accepted)) continue;
        if (accepted && !seen.insert(inode).second) continue;
        const auto ip = static_cast<std::uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
        ++held[fmt::format("{}.{}.{}.{}", ip & 0xff, (ip >> 8) & 0xff, (ip >> 16) & 0xff,
                           ip >> 24)];
    }
    return held;
}

// Strangers flood party 0's listener from one or many addresses while party 1, which dials it
// from 127.0.0.1, starts: the pinned peer gets in at once and stays, and once the strangers
// stop coming back and the accept queue is drained, they hold no more connections than the
// limits allow, per address and in all. (While they churn, /proc/net/tcp is no snapshot, and a
// newcomer is accepted before the oldest from its source is closed.)
TEST(TLSLink, APinnedPeerGetsInThroughAFlood) {
    Cluster cl(2);
    auto stranger = NewTLSKey();
    ASSERT_TRUE(stranger);
    struct Case {
        const char* name;
        Stranger what;
        int sources;
        int perSource;  // connections each source keeps open
    };
    // clang-format off
    const Case cases[] = {
        {"idle connections from one address",       Stranger::kIdle,        1,  300},
        {"idle connections from many addresses",    Stranger::kIdle,        40, 10},
        {"junk from one address",                   Stranger::kJunk,        1,  300},
        {"a ClientHello, then silence",             Stranger::kHelloOnly,   1,  100},
        {"TLS without a certificate",               Stranger::kNoKey,       4,  20},
        {"TLS with a key pinned for no party",      Stranger::kUnpinnedKey, 4,  20},
    };
    // clang-format on
    const TLSLinkLimits limits;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log;
        Inbox in[2];
        auto node = cl.Start(0, in[0]);
        ASSERT_TRUE(node);
        const std::uint16_t port = node->ListenPort();
        std::vector<std::unique_ptr<Flood>> floods;
        for (int s = 0; s < c.sources; ++s) {
            const base::SecretBytes* key =
                c.what == Stranger::kNoKey ? nullptr : &stranger->PrivatePEM;
            floods.push_back(std::make_unique<Flood>(fmt::format("127.0.0.{}", 2 + s), port,
                                                     c.perSource, c.what, key));
        }
        ASSERT_TRUE(eventually([&] {
            for (const auto& f : floods) {
                if (f->Opened() < c.perSource) return false;
            }
            return true;
        }));

        std::size_t mostFromOne = 0, mostInAll = 0;
        auto sample = [&] {
            std::size_t all = 0;
            for (const auto& [addr, n] : listedAt(port)) {
                if (addr == "127.0.0.1") continue;  // the peer
                mostFromOne = std::max(mostFromOne, static_cast<std::size_t>(n));
                all += static_cast<std::size_t>(n);
            }
            mostInAll = std::max(mostInAll, all);
        };
        const auto start = std::chrono::steady_clock::now();
        auto peer = cl.Start(1, in[1]);
        ASSERT_TRUE(peer);
        EXPECT_TRUE(eventually([&] {
            return node->Reachable() == std::vector<int>{1} &&
                   peer->Reachable() == std::vector<int>{0};
        }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the peer waited";
        std::this_thread::sleep_for(200ms);  // through the flood
        for (auto& f : floods)
            f->Hold();
        EXPECT_TRUE(eventually([&] {
            return std::all_of(floods.begin(), floods.end(),
                               [](const auto& f) { return f->Settled(); }) &&
                   listedAt(port, Listed::kQueued).empty();
        }));
        for (int i = 0; i < 20; ++i) {
            sample();
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_LE(mostFromOne, limits.MaxHandshakesPerSource);
        EXPECT_LE(mostInAll, limits.MaxHandshakes);
        // The authenticated connection stays through the flood.
        EXPECT_EQ(node->Reachable(), std::vector<int>{1});
        ASSERT_TRUE(peer->Send(0, FrameKind::kProtocol, {}, bytes("through")));
        auto got = in[0].WaitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Body, bytes("through"));
        // One summary line, not one per connection closed.
        const auto lines = log.Lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.starts_with("cosign: listener: connections closed");
                                }),
                  1);
    }
}

// A stranger that connects and stalls, before TLS or inside its handshake, is closed at the
// accept limit, well before the dial's.
TEST(TLSLink, AcceptedConnectionsHaveTheirOwnHandshakeLimit) {
    Cluster cl(2);
    cl.Limits.HandshakeTimeout = 60s;
    cl.Limits.AcceptHandshakeTimeout = 300ms;
    Inbox in;
    auto link = cl.Start(0, in);
    ASSERT_TRUE(link);
    for (const auto& first : {base::Bytes{}, clientHello()}) {
        SCOPED_TRACE(first.empty() ? "silent" : "a ClientHello, then silence");
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), link->ListenPort()));
        if (!first.empty()) asio::write(s, asio::buffer(first.data(), first.size()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(endedByPeer(s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, cl.Limits.HandshakeTimeout / 6);
    }
}

// A peer that sends nothing at all is dropped after the idle limit, while two links with
// nothing to say keep their connection through heartbeats.
TEST(TLSLink, IdleLimitDropsSilentPeersOnly) {
    Cluster cl(3);
    cl.Limits.IdleTimeout = 800ms;
    support::LogCapture log;
    {
        Inbox in[2];
        auto link0 = cl.Start(0, in[0]);
        auto link1 = cl.Start(1, in[1]);
        ASSERT_TRUE(link0 && link1);
        ASSERT_TRUE(eventually([&] { return link0->Reachable() == std::vector<int>{1}; }));
        RawTLS silent(&cl.Keys[2].PrivatePEM);
        ASSERT_FALSE(silent.DialHandshake(link0->ListenPort()));
        EXPECT_TRUE(silent.ClosedByPeer());
        std::this_thread::sleep_for(3 * cl.Limits.IdleTimeout);
        EXPECT_EQ(link0->Reachable(), std::vector<int>{1});
        EXPECT_EQ(link1->Reachable(), std::vector<int>{0});
    }
    int silentDropped = 0;
    for (const auto& l : log.Lines()) {
        if (l.find("party 2 silent") != std::string::npos) ++silentDropped;
        // Only the stops at the end may close the pair's connection.
        EXPECT_EQ(l.find("party 1 silent"), std::string::npos) << l;
        EXPECT_EQ(l.find("party 0 silent"), std::string::npos) << l;
    }
    EXPECT_EQ(silentDropped, 1);
}

TEST(TLSLink, SendRefusals) {
    Cluster cl(3);
    cl.Limits.MaxFrameBody = 64 << 10;
    cl.Limits.MaxQueuedBytes = 1 << 20;
    cl.Limits.WriteTimeout = 60s;
    Inbox in;
    auto link = cl.Start(0, in);
    ASSERT_TRUE(link);
    struct Case {
        const char* name;
        int to;
        std::size_t session, body;
        const base::Error& want;
    };
    const Case cases[] = {
        {"to itself", 0, 0, 1, ErrPeerUnreachable},
        {"to no party", 3, 0, 1, ErrPeerUnreachable},
        {"to a party not connected", 2, 0, 1, ErrPeerUnreachable},
        {"body over the limit", 1, 0, (64 << 10) + 1, ErrFrameTooLarge},
        {"session over the limit", 1, kMaxSessionID + 1, 1, ErrFrameTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = link->Send(c.to, FrameKind::kProtocol, base::Bytes(c.session, 's'),
                              base::Bytes(c.body, 'b'));
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(c.want)) << got.error().Message();
    }

    // A peer that never reads: the queue fills and Send fails rather than blocks.
    RawTLS peer(&cl.Keys[1].PrivatePEM);
    ASSERT_FALSE(peer.DialHandshake(link->ListenPort()));
    ASSERT_TRUE(eventually([&] { return link->Reachable() == std::vector<int>{1}; }));
    const base::Bytes body(64 << 10, 'b');
    base::Result<void> sent;
    for (int i = 0; i < 4096 && sent; ++i)
        sent = link->Send(1, FrameKind::kProtocol, {}, body);
    ASSERT_FALSE(sent) << "256 MiB queued for a peer that reads nothing";
    EXPECT_TRUE(sent.error().Is(ErrPeerUnreachable));
    EXPECT_EQ(sent.error().Message(),
              "cosign send to party 1: write queue full: cosign: peer unreachable");
}

// A peer that stops reading is dropped once a write has waited the write limit, so that it
// leaves Reachable instead of failing every send with a full queue for ever.
TEST(TLSLink, APeerThatStopsReadingIsDropped) {
    Cluster cl(2);
    cl.Limits.MaxFrameBody = 64 << 10;
    cl.Limits.MaxQueuedBytes = 1 << 20;
    cl.Limits.WriteTimeout = 300ms;
    Inbox in;
    auto link = cl.Start(0, in);
    ASSERT_TRUE(link);
    RawTLS peer(&cl.Keys[1].PrivatePEM);
    ASSERT_FALSE(peer.DialHandshake(link->ListenPort()));
    ASSERT_TRUE(eventually([&] { return link->Reachable() == std::vector<int>{1}; }));
    // Sends go on past full queues until the socket buffers between the two are full too.
    const base::Bytes body(64 << 10, 'b');
    EXPECT_TRUE(eventually([&] {
        (void)link->Send(1, FrameKind::kProtocol, {}, body);
        return link->Reachable().empty();
    }));
}

TEST(TLSLink, NewChecksItsOptions) {
    Cluster cl(3);
    auto stranger = NewTLSKey();
    ASSERT_TRUE(stranger);
    struct Case {
        const char* name;
        std::function<void(TLSLinkOptions&)> edit;
        const char* wantErr;
    };
    const Case cases[] = {
        {"self out of range", [](TLSLinkOptions& o) { o.Self = 3; },
         "cosign tls: party 3 out of range"},
        {"one party", [](TLSLinkOptions& o) { o.Parties.resize(1); },
         "cosign tls: 1 parties (want 2 to 255)"},
        {"a garbled pinned key", [](TLSLinkOptions& o) { o.Parties[2].PublicKey.pop_back(); },
         "cosign tls: party 2: pinned key is not a DER public key"},
        {"a key pinned twice",
         [](TLSLinkOptions& o) { o.Parties[2].PublicKey = o.Parties[0].PublicKey; },
         "cosign tls: party 2: pinned key also pinned for party 0"},
        {"an endpoint without a port", [](TLSLinkOptions& o) { o.Parties[0].Endpoint = "host"; },
         "cosign tls: party 0: address host: missing port"},
        {"a private key not pinned for it",
         [&](TLSLinkOptions& o) { o.PrivateKeyPEM = stranger->PrivatePEM; },
         "cosign tls: private key is not the key pinned for party 1"},
        {"no handshakes per source", [](TLSLinkOptions& o) { o.Limits.MaxHandshakesPerSource = 0; },
         "cosign tls: handshake limits 0 per source, 64 in all (want 1 <= per source <= in all "
         "<= 1024)"},
        {"more handshakes per source than in all",
         [](TLSLinkOptions& o) { o.Limits.MaxHandshakesPerSource = 65; },
         "cosign tls: handshake limits 65 per source, 64 in all (want 1 <= per source <= in all "
         "<= 1024)"},
        {"frames over the wire limit",
         [](TLSLinkOptions& o) { o.Limits.MaxFrameBody = kMaxFrameBody + 1; },
         "cosign tls: frame body limit 4194305 over 4194304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSLinkOptions o = cl.Options(1);
        c.edit(o);
        auto got = TLSLink::New(std::move(o));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.wantErr);
    }
}

}  // namespace
}  // namespace links
