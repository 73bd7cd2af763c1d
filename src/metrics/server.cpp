// clang-format off
#include <utility>  // first: g++ 12 in C++23 mode needs it before the Asio headers
// clang-format on

#include "metrics/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <list>
#include <optional>
#include <thread>

namespace metrics {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

std::string errText(const error_code& ec) {
    std::string text = ec.message();
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::chrono::steady_clock::duration steady(base::Duration d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// The endpoint of "host:port"; an empty host is the IPv6 any address (dual stack).
base::Result<tcp::endpoint> resolve(net::io_context& ioc, const std::string& addr) {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return base::Failf("address {}: missing port in address", addr);
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (!host.empty() && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return base::Failf("address {}: too many colons in address", addr);
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) > 65535) {
        return base::Failf("address {}: invalid port", addr);
    }
    const auto portNum = static_cast<std::uint16_t>(std::stoul(port));
    if (host.empty()) return tcp::endpoint(net::ip::address_v6::any(), portNum);
    error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(ip, portNum);
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve(host, port, ec);
    if (ec || found.empty()) return base::Failf("lookup {}: no such host", host);
    return found.begin()->endpoint();
}

}  // namespace

namespace {
class Session;
}  // namespace

struct Listener::Impl {
    Route route;
    ListenerOptions opts;
    std::atomic<std::size_t> connections{0};
    // The connections waiting for the first byte of a request, the longest waiting first; only
    // touched on the listener's thread. Declared before ioc: sessions leave it as they die.
    std::list<Session*> idle;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;

    void Accept();
    void Admit(tcp::socket socket);
};

namespace {

// A connection is idle while it waits for the first byte of a request (the first one, or the
// next one of a kept-alive connection): then it may be closed to make room for a new one. Once
// a byte has come, the request is read within ReadTimeout, answered and written within
// WriteTimeout, and the connection is not closed for room until it waits again.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Listener::Impl& owner)
        : stream_(std::move(socket)), owner_(owner), buffer_(owner.opts.MaxRequestBytes) {}
    ~Session() {
        leaveIdle();
        release();
    }

    // Waits for the next request.
    void Read() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(owner_.opts.MaxRequestBytes));
        parser_->body_limit(owner_.opts.MaxRequestBytes);
        // A pipelined request is already here: no wait, it is read at once.
        if (buffer_.size() > 0) return readRequest();
        stream_.expires_after(steady(first_ ? owner_.opts.ReadTimeout : owner_.opts.IdleTimeout));
        first_ = false;
        idleAt_ = owner_.idle.insert(owner_.idle.end(), this);
        stream_.async_read_some(buffer_.prepare(owner_.opts.MaxRequestBytes),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->leaveIdle();
                                    if (ec || self->evicted_) return self->close();
                                    self->buffer_.commit(n);
                                    self->readRequest();
                                });
    }

    // Closes an idle connection to make room: it no longer counts against the cap.
    void Evict() {
        leaveIdle();
        evicted_ = true;
        release();
        close();
    }

private:
    // The rest of a request whose first byte has come, all of it within ReadTimeout.
    void readRequest() {
        stream_.expires_after(steady(owner_.opts.ReadTimeout));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->answer();
                         });
    }

    void answer() {
        const auto& req = parser_->get();
        res_ = {};
        res_.version(11);
        res_.keep_alive(req.keep_alive());
        res_.set(http::field::server, "plyth-watcher");
        const bool head = req.method() == http::verb::head;
        if (req.method() != http::verb::get && !head) {
            res_.result(http::status::method_not_allowed);
            res_.set(http::field::allow, "GET, HEAD");
            res_.set(http::field::content_type, "text/plain; charset=utf-8");
            res_.body() = "method not allowed\n";
        } else {
            std::string_view target(req.target().data(), req.target().size());
            Answer a = owner_.route(target.substr(0, target.find('?')));
            res_.result(static_cast<unsigned>(a.Status));
            res_.set(http::field::content_type, a.ContentType);
            res_.body() = std::move(a.Body);
        }
        res_.content_length(res_.body().size());
        if (head) res_.body().clear();
        stream_.expires_after(steady(owner_.opts.WriteTimeout));
        http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec || !self->res_.keep_alive()) return self->close();
            self->Read();
        });
    }

    void leaveIdle() {
        if (!idleAt_) return;
        owner_.idle.erase(*idleAt_);
        idleAt_.reset();
    }

    void release() {
        if (released_) return;
        released_ = true;
        owner_.connections.fetch_sub(1);
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Listener::Impl& owner_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    bool first_ = true;
    bool evicted_ = false;
    bool released_ = false;
    std::optional<std::list<Session*>::iterator> idleAt_;
};

}  // namespace

void Listener::Impl::Accept() {
    acceptor.async_accept(ioc, [this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) Admit(std::move(socket));
        Accept();
    });
}

// Over the cap the idle connection that has waited longest makes room, so that kept-alive
// connections cannot shut the probes out; when every connection is in the middle of a request
// (each bounded by ReadTimeout and WriteTimeout), the new one is closed at once.
void Listener::Impl::Admit(tcp::socket socket) {
    error_code ignored;
    if (connections.fetch_add(1) >= opts.MaxConnections) {
        if (idle.empty()) {
            connections.fetch_sub(1);
            socket.close(ignored);
            return;
        }
        idle.front()->Evict();
    }
    socket.set_option(tcp::no_delay(true), ignored);  // small answers, sent at once
    std::make_shared<Session>(std::move(socket), *this)->Read();
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void Listener::Start() {
    impl_->Accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

std::uint16_t Listener::Port() const {
    return impl_->port;
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& addr,
                                               Route route,
                                               ListenerOptions opts) {
    auto impl = std::make_unique<Listener::Impl>();
    impl->route = std::move(route);
    impl->opts = opts;
    auto fail = [&](std::string cause) { return base::Failf("listen tcp {}: {}", addr, cause); };
    auto ep = resolve(impl->ioc, addr);
    if (!ep) return fail(ep.error().Message());
    error_code ec;
    tcp::acceptor& a = impl->acceptor;
    a.open(ep->protocol(), ec);
    if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
        *ep = tcp::endpoint(net::ip::address_v4::any(), ep->port());  // no IPv6 on this host
        a.open(ep->protocol(), ec);
    }
    if (ec) return fail(errText(ec));
    a.set_option(net::socket_base::reuse_address(true), ec);
    if (ep->address().is_v6()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(*ep, ec);
    if (ec) return fail(errText(ec));
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(errText(ec));
    impl->port = a.local_endpoint(ec).port();
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace metrics
