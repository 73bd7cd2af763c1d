// What a flood of strangers' connections does with each of its connections, in the link's tests
// and in the listener flood benchmark: read it until the listener ends it, and try again a
// moment after a connect that failed. Header-only.
#pragma once

// clang-format off
#include <utility>  // first: g++ 12 in C++23 mode needs it before the Asio headers
// clang-format on

#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>

namespace support {

// Reads whatever sock receives into buf until the other side ends the connection (or reading
// fails), then calls ended. sock and buf must outlive the reads.
template <class Socket, class Buffer, class Ended>
void ReadUntilEnded(Socket& sock, Buffer& buf, Ended ended) {
    sock.async_read_some(boost::asio::buffer(buf),
                         [&sock, &buf, ended = std::move(ended)](
                             const boost::system::error_code& ec, std::size_t) mutable {
                             if (!ec) return ReadUntilEnded(sock, buf, std::move(ended));
                             ended();
                         });
}

// Calls then 10 ms from now on timer, unless the timer is cancelled or destroyed first.
template <class Then>
void RetrySoon(boost::asio::steady_timer& timer, Then then) {
    timer.expires_after(std::chrono::milliseconds(10));
    timer.async_wait([then = std::move(then)](const boost::system::error_code& ec) mutable {
        if (!ec) then();
    });
}

}  // namespace support
