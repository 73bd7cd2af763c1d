#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mu;
    return mu;
}

LogSink& sinkSlot() {
    static LogSink sink;
    return sink;
}

std::string timestampPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    LogSink old = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return old;
}

void LogLine(std::string_view message) {
    std::string line = timestampPrefix();
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(sinkMutex());
    if (sinkSlot()) {
        sinkSlot()(line);
    } else {
        writeAll(STDERR_FILENO, line);
    }
}

void FatalLine(std::string_view message) {
    LogLine(message);
    ::_exit(1);
}

void Panic(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
    std::abort();
}

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string ListText(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace base
