/*
 * Collects log lines in memory by installing a sink that appends each line, as written, under a
 * mutex. Readers take the same mutex and return copies; stamps and newlines are cut only from
 * those copies, so Text and Has still see them.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <utility>

namespace support {
namespace {

constexpr std::size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "

// A line shorter than the stamp becomes empty, since substr would throw past the end. A
// 26-character line ending in "ready\n" gives "ready".
std::string bare(std::string_view line) {
    std::string s(line.substr(std::min(line.size(), kStampSize)));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

// old_ is declared last, so mu_ and lines_ exist before the sink can run.
LogCapture::LogCapture()
    : old_(base::SetLogSink([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
      })) {}

LogCapture::~LogCapture() {
    base::SetLogSink(std::move(old_));
}

std::string LogCapture::Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& line : lines_)
        text += line;
    return text;
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_)
        out.push_back(bare(line));
    return out;
}

std::vector<std::string> LogCapture::Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_)
        out.push_back(bare(line));
    // Cleared under the lock that covered the copying, so no line logged in between is lost.
    lines_.clear();
    return out;
}

bool LogCapture::Has(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

}  // namespace support
