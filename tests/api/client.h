#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace apitest {

// A raw loopback connection, for exact request bytes and a look at the raw answer.
class Conn {
public:
    explicit Conn(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Conn() { ::close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool Connected() const { return connected_; }
    bool Send(std::string_view data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }

    // One whole answer (headers, then Content-Length bytes unless it answers a HEAD), or
    // what arrived before the peer closed or timeoutMs passed without data.
    std::string ReadResponse(bool head = false, int timeoutMs = 5000) {
        for (;;) {
            std::size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t total = end + 4;
                if (!head) total += contentLength(std::string_view(buf_).substr(0, end));
                if (buf_.size() >= total) {
                    std::string out = buf_.substr(0, total);
                    buf_.erase(0, total);
                    return out;
                }
            }
            if (!readSome(timeoutMs)) return std::exchange(buf_, {});
        }
    }

    // True when the peer closes the connection (after any unread data) within timeoutMs.
    bool Closed(int timeoutMs = 5000) {
        while (readSome(timeoutMs)) {
        }
        return eof_;
    }

private:
    static std::size_t contentLength(std::string_view head) {
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
             at = head.find("\r\n", at + 2)) {
            std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            if (line.size() > 15 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
                return std::stoul(std::string(line.substr(15)));
            }
        }
        return 0;
    }

    bool readSome(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char chunk[8192];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

// An answer split into its parts; header names as sent.
struct Parsed {
    std::string StatusLine;
    std::multimap<std::string, std::string> Headers;
    std::string Body;
};

inline Parsed Parse(const std::string& raw) {
    Parsed p;
    std::size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    p.Body = end == std::string::npos ? "" : raw.substr(end + 4);
    std::size_t at = head.find("\r\n");
    p.StatusLine = head.substr(0, at);
    while (at != std::string::npos) {
        std::size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
        std::size_t colon = line.find(": ");
        p.Headers.emplace(line.substr(0, colon), line.substr(colon + 2));
        at = next;
    }
    return p;
}

}  // namespace apitest
