#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/hang_limit.h"

namespace support {

// The built service binary, as the test registration passes it.
inline std::string BinaryPath() {
    const char* p = std::getenv("PLYTH_BINARY");
    return p != nullptr ? p : "plyth-watcher";
}

// A child process of the service binary whose standard error is read as it comes.
class Process {
public:
    // env entries "KEY=VALUE" are added to (or override) the test's own environment;
    // "KEY=" with nothing after it unsets KEY. inChild runs in the child just before the
    // binary starts (to set a resource limit or a working directory).
    Process(const std::vector<std::string>& args,
            const std::vector<std::string>& env = {},
            const std::function<void()>& inChild = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDERR_FILENO);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            for (const auto& e : env) {
                auto eq = e.find('=');
                std::string key = e.substr(0, eq), value = e.substr(eq + 1);
                if (value.empty()) {
                    unsetenv(key.c_str());
                } else {
                    setenv(key.c_str(), value.c_str(), 1);
                }
            }
            if (inChild) inChild();
            std::string bin = BinaryPath();
            std::vector<char*> argv{bin.data()};
            std::vector<std::string> copy = args;
            for (auto& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (fd_ >= 0) close(fd_);
    }

    void Signal(int sig) { kill(pid_, sig); }

    // Reads standard error until the text appears or the time runs out; true when seen.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (err_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) {
                return err_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Waits for the exit (killing the child after the limit) and returns its status, or
    // 128 + signal when a signal ended it.
    int Wait(std::chrono::milliseconds limit = kHangLimit) {
        if (reaped_) return status_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) kill(pid_, SIGKILL);
            if (!readSome(10) && fd_ < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        while (readSome(0)) {
        }
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        dumpedCore_ = WIFSIGNALED(st) && WCOREDUMP(st);
        return status_;
    }

    // After Wait: the signal that ended the child wrote a core dump.
    bool DumpedCore() const { return dumpedCore_; }
    pid_t Pid() const { return pid_; }

    const std::string& Stderr() const { return err_; }

    // The standard-error lines with their time stamps cut off.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < err_.size()) {
            auto nl = err_.find('\n', at);
            std::string line = err_.substr(at, nl == std::string::npos ? nl : nl - at);
            if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
                line = line.substr(20);
            }
            out.push_back(line);
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return out;
    }

private:
    // One read with a poll of at most timeoutMs; false at end of file or on time-out.
    bool readSome(int timeoutMs) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        err_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    bool dumpedCore_ = false;
    std::string err_;
};

}  // namespace support
