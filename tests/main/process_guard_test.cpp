// GuardProcess in a child of its own: what it turns off, and the one line each way of dying
// leaves. The child's standard error comes back through a pipe.
#include "main/process_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitized.h"

namespace app {
namespace {

struct Exit {
    int status = -1;  // the exit status, or 128 + signal
    std::string err;  // standard error with the time stamps cut off
};

Exit inGuardedChild(const std::function<int()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        GuardProcess();
        ::_exit(body());
    }
    ::close(fds[1]);
    Exit out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.err.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // "YYYY/MM/DD HH:MM:SS " before each line
    std::string lines;
    for (std::size_t at = 0; at < out.err.size();) {
        std::size_t nl = out.err.find('\n', at);
        if (nl == std::string::npos) nl = out.err.size();
        lines += out.err.substr(at + 20, nl - at - 20) + "\n";
        at = nl + 1;
    }
    out.err = lines;
    return out;
}

TEST(GuardProcess, TurnsCoreDumpsOff) {
    Exit e = inGuardedChild([] {
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        return ::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 9;
    });
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err, "");
}

TEST(GuardProcess, AllocationFailuresAndUncaughtExceptionsEndWithOneLine) {
    struct Case {
        const char* name;
        std::function<int()> body;
        std::string wantErr;
        bool throughNewHandler = false;  // a sanitizer's allocator reports on its own instead
    };
    const Case cases[] = {
        {"operator new fails, whoever would catch it",
         [] {
             try {
                 std::vector<char> v(std::size_t{1} << 62);
                 return static_cast<int>(v[0]);
             } catch (const std::bad_alloc&) {
                 return 7;
             }
         },
         "out of memory\n", true},
        {"bad_alloc thrown on another thread",
         [] {
             std::thread([] { throw std::bad_alloc(); }).join();
             return 0;
         },
         "out of memory\n"},
        {"another exception thrown on another thread",
         [] {
             std::thread([] { throw std::runtime_error("boom"); }).join();
             return 0;
         },
         "uncaught exception: boom\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (support::kSanitized && c.throughNewHandler) continue;
        Exit e = inGuardedChild(c.body);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err, c.wantErr);
    }
}

}  // namespace
}  // namespace app
