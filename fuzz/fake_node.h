// A loopback HTTP/1.1 peer for the fuzz targets whose input arrives as a node's answer: it
// answers each request with the next scripted body, then with an empty 500 once the script
// is spent, so a client loop ends. One connection at a time, kept alive; one per process.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fuzzing {

class FakeNode {
public:
    struct Answer {
        int Status = 200;
        std::string Body;
    };

    static FakeNode& Get() {
        static FakeNode* node = new FakeNode();  // never destroyed: its thread runs to exit
        return *node;
    }

    std::string URL(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    void Script(std::vector<Answer> answers) {
        std::lock_guard lock(mu_);
        answers_.assign(answers.begin(), answers.end());
    }

    // The input cut at NUL bytes, each piece one 200 answer.
    static std::vector<Answer> Split(const std::uint8_t* data, std::size_t size) {
        std::vector<Answer> out(1);
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                out.emplace_back();
            } else {
                out.back().Body.push_back(static_cast<char>(data[i]));
            }
        }
        return out;
    }

private:
    FakeNode() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listenFd_, 16) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
        port_ = ntohs(addr.sin_port);
        std::thread([this] { acceptLoop(); }).detach();
    }

    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    // One read, retried when a signal (libFuzzer's timer) interrupts it.
    static ssize_t readSome(int fd, char* buf, std::size_t n) {
        for (;;) {
            ssize_t got = ::read(fd, buf, n);
            if (got >= 0 || errno != EINTR) return got;
        }
    }

    void serve(int fd) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = readSome(fd, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            std::size_t bodyLen = 0;
            auto at = buf.find("Content-Length: ");
            if (at != std::string::npos && at < end)
                bodyLen = std::strtoul(&buf[at + 16], nullptr, 10);
            while (buf.size() < end + 4 + bodyLen) {
                ssize_t n = readSome(fd, chunk, sizeof chunk);
                if (n <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            buf.erase(0, end + 4 + bodyLen);

            Answer a{500, ""};
            {
                std::lock_guard lock(mu_);
                if (!answers_.empty()) {
                    a = std::move(answers_.front());
                    answers_.pop_front();
                }
            }
            std::string out = "HTTP/1.1 " + std::to_string(a.Status) +
                              " X\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(a.Body.size()) + "\r\n\r\n" + a.Body;
            for (std::size_t sent = 0; sent < out.size();) {
                ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::deque<Answer> answers_;
};

}  // namespace fuzzing
