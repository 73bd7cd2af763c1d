#pragma once

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Receives each whole line, newline included. Tests install one to read the log.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the process log's destination (standard error when none); returns the old one.
LogSink SetLogSink(LogSink sink);

// How each line is written: text, "YYYY/MM/DD HH:MM:SS <message>" in local time (the
// default), or one JSON object a line for a log pipeline,
// {"time":"2027-01-04T01:57:00.123Z","level":"info","msg":"<message>"} with the time in UTC and
// the level "warning" for a message that begins "WARNING:", "fatal" for a fatal line, "info"
// otherwise.
enum class LogFormat { kText, kJSON };
void SetLogFormat(LogFormat format);

// The line of message in the current format, newline included.
std::string FormatLogLine(std::string_view message, bool fatal = false);

// Writes the line of message as one write, so lines from many threads never interleave.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1 at once, as start-up failures do; the
// last words (SetLastWords), when set, run between the two.
[[noreturn]] void FatalLine(std::string_view message);

// What a fatal line runs before the process ends: putting away what must not be left half
// done (the state's database). It runs on the thread of the fatal line, possibly beside others
// still working, and must not log a fatal line itself. Replaces the one before.
void SetLastWords(std::function<void()> lastWords);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// A programming error: writes "<file>:<line>: <message>" to standard error and aborts, never
// returns. The file is the caller's, from the source tree's root ("src/base/ticker.cpp").
[[noreturn]] void Panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Text in double quotes with backslash escapes, as the log's %q writes it.
std::string Quote(std::string_view text);

// The most bytes of an outside text that an error or a log line shows.
inline constexpr std::size_t kOutsideTextLimit = 256;

// A text from outside the service (a node's error message, an answer quoted in an error, a
// manifest value) as a log line may show it: control characters and invisible code points
// escaped as Quote escapes them, cut to kOutsideTextLimit bytes with "...[N more bytes]"
// after it. Text without such characters and short enough comes back unchanged.
std::string OutsideText(std::string_view text);
// The same in double quotes, as Quote writes it; the cut mark follows the closing quote.
std::string QuoteOutside(std::string_view text);

// A list of texts in square brackets separated by single spaces, as the log's %v writes it.
std::string ListText(const std::vector<std::string>& items);

}  // namespace base
