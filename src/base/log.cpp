#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/json.h"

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

std::atomic<LogFormat>& formatSlot() {
    static std::atomic<LogFormat> format{LogFormat::kText};
    return format;
}

// "2027-01-04T01:57:00.123Z".
std::string utcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", std::string_view(buf, n), ms.count());
}

std::string jsonLine(std::string_view message, bool fatal) {
    const char* level = fatal ? "fatal" : message.starts_with("WARNING:") ? "warning" : "info";
    std::string line = "{\"time\":\"" + utcTimestamp() + "\",\"level\":\"" + level + "\",\"msg\":";
    AppendJSONString(line, message);
    line += "}\n";
    return line;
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

// The code point of one valid UTF-8 sequence.
char32_t decodeRune(std::string_view seq) {
    auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(seq[k]));
    };
    switch (seq.size()) {
        case 2:
            return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
        case 3:
            return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
        default:
            return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    }
}

// False for the code points that would hide or reshape text in a log line: C1 controls,
// spaces other than the ASCII one, format characters, line and paragraph separators, private
// use and non-characters.
bool printableRune(char32_t r) {
    if (r < 0xa1 || r == 0xad || r == 0x1680 || r == 0x3000 || r == 0xfeff) return false;
    if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
    if ((r >= 0x205f && r <= 0x206f) || (r >= 0xfff9 && r <= 0xfffb)) return false;
    if ((r >= 0xe000 && r <= 0xf8ff) || r >= 0xf0000) return false;
    if ((r >= 0xfdd0 && r <= 0xfdef) || (r & 0xfffe) == 0xfffe) return false;
    return true;
}

// The part of a compiler's file name from the source tree's root on: compilers see absolute
// paths, or relative ones ("../src/...") when the build cache rewrites them.
std::string_view sourcePath(std::string_view file) {
    std::size_t from = std::string_view::npos;
    for (std::string_view root : {"/src/", "/tests/", "/fuzz/", "/bench/"}) {
        auto at = file.rfind(root);
        if (at != std::string_view::npos && (from == std::string_view::npos || at > from))
            from = at;
    }
    if (from != std::string_view::npos) return file.substr(from + 1);
    while (file.starts_with("../") || file.starts_with("./"))
        file.remove_prefix(file.find('/') + 1);
    return file;
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    LogSink old = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return old;
}

void SetLogFormat(LogFormat format) {
    formatSlot().store(format, std::memory_order_relaxed);
}

std::string FormatLogLine(std::string_view message, bool fatal) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    if (formatSlot().load(std::memory_order_relaxed) == LogFormat::kJSON) {
        return jsonLine(message, fatal);
    }
    std::string line = timestampPrefix();
    line.append(message);
    line.push_back('\n');
    return line;
}

namespace {

void writeLine(const std::string& line) {
    std::lock_guard lock(sinkMutex());
    if (sinkSlot()) {
        sinkSlot()(line);
    } else {
        writeAll(STDERR_FILENO, line);
    }
}

}  // namespace

void LogLine(std::string_view message) {
    writeLine(FormatLogLine(message));
}

namespace {

std::mutex& lastWordsMutex() {
    static std::mutex mu;
    return mu;
}

std::function<void()>& lastWordsSlot() {
    static std::function<void()> slot;
    return slot;
}

}  // namespace

void SetLastWords(std::function<void()> lastWords) {
    std::lock_guard lock(lastWordsMutex());
    lastWordsSlot() = std::move(lastWords);
}

void FatalLine(std::string_view message) {
    writeLine(FormatLogLine(message, /*fatal=*/true));
    std::function<void()> last;
    {
        std::lock_guard lock(lastWordsMutex());
        last = lastWordsSlot();
    }
    if (last) last();
    ::_exit(1);
}

void Panic(std::string_view message, std::source_location where) {
    std::string line =
        fmt::format("{}:{}: {}\n", sourcePath(where.file_name()), where.line(), message);
    writeAll(STDERR_FILENO, line);
    std::abort();
}

namespace {

// Appends text to out with the escapes of Quote; the quote and the backslash are escaped only
// when quoting. Stops before the escaped text would pass limit bytes and returns how many
// bytes of text were taken.
std::size_t appendEscaped(std::string& out,
                          std::string_view text,
                          bool quoting,
                          std::size_t limit) {
    const std::size_t start = out.size();
    std::string piece;
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 1;
        piece.clear();
        if (c >= 0x80) {
            n = Utf8SequenceLength(text, i);
            if (n == 0) {  // not UTF-8: the byte itself
                piece = fmt::format("\\x{:02x}", c);
                n = 1;
            } else if (char32_t r = decodeRune(text.substr(i, n)); printableRune(r)) {
                piece = text.substr(i, n);
            } else if (r < 0x10000) {
                piece = fmt::format("\\u{:04x}", static_cast<unsigned>(r));
            } else {
                piece = fmt::format("\\U{:08x}", static_cast<unsigned>(r));
            }
        } else {
            switch (c) {
                case '"':
                    piece = quoting ? "\\\"" : "\"";
                    break;
                case '\\':
                    piece = quoting ? "\\\\" : "\\";
                    break;
                case '\n':
                    piece = "\\n";
                    break;
                case '\r':
                    piece = "\\r";
                    break;
                case '\t':
                    piece = "\\t";
                    break;
                case '\a':
                    piece = "\\a";
                    break;
                case '\b':
                    piece = "\\b";
                    break;
                case '\f':
                    piece = "\\f";
                    break;
                case '\v':
                    piece = "\\v";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        piece = fmt::format("\\x{:02x}", c);
                    } else {
                        piece.push_back(static_cast<char>(c));
                    }
            }
        }
        if (out.size() - start + piece.size() > limit) break;
        out += piece;
        i += n;
    }
    return i;
}

// The mark of a cut outside text: how much of it was left out.
void appendCutMark(std::string& out, std::size_t leftOut) {
    out += fmt::format("...[{} more bytes]", leftOut);
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out = "\"";
    appendEscaped(out, text, true, std::string::npos);
    out.push_back('"');
    return out;
}

std::string OutsideText(std::string_view text) {
    std::string out;
    const std::size_t taken = appendEscaped(out, text, false, kOutsideTextLimit);
    if (taken < text.size()) appendCutMark(out, text.size() - taken);
    return out;
}

std::string QuoteOutside(std::string_view text) {
    std::string out = "\"";
    const std::size_t taken = appendEscaped(out, text, true, kOutsideTextLimit);
    out.push_back('"');
    if (taken < text.size()) appendCutMark(out, text.size() - taken);
    return out;
}

std::string ListText(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace base
