#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace metrics {

// What a route answers.
struct Answer {
    int Status = 200;
    std::string ContentType;
    std::string Body;
};

// Answers GET (and HEAD) of a path; nullopt-free: an unknown path is the handler's 404.
using Route = std::function<Answer(std::string_view path)>;

struct ListenerOptions {
    // Beyond it the idle connection that has waited longest is closed to make room, or the new
    // one when none is idle (every connection is in the middle of a request).
    std::size_t MaxConnections = 16;
    std::size_t MaxRequestBytes = 8192;  // head and body; beyond: the connection is closed
    // For a request from its first byte on, and for the first byte of a connection's first.
    base::Duration ReadTimeout = std::chrono::seconds(10);
    base::Duration IdleTimeout = std::chrono::seconds(60);   // between requests of a connection
    base::Duration WriteTimeout = std::chrono::seconds(10);  // for sending an answer
};

// A small HTTP/1.1 listener for the monitoring endpoints, on one thread of its own, separate
// from the tenant API. Only GET and HEAD are served (others get 405); a request's target is
// passed to the route without its query. Connections are kept alive while there is room.
class Listener {
public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts serving on its thread.
    void Start();
    // The bound port.
    std::uint16_t Port() const;

    struct Impl;

private:
    friend base::Result<std::unique_ptr<Listener>> Listen(const std::string& addr,
                                                          Route route,
                                                          ListenerOptions opts);
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Binds addr ("host:port"; an empty host means all interfaces) and listens; nothing is served
// before Start. Error: "listen tcp <addr>: <cause>".
[[nodiscard]] base::Result<std::unique_ptr<Listener>> Listen(const std::string& addr,
                                                             Route route,
                                                             ListenerOptions opts = {});

}  // namespace metrics
