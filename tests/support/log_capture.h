#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace support {

// Takes the process log while it lives, giving the old destination back at the end. Safe from
// any thread.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far as written, time stamps and newlines included.
    std::string Text() const;
    // The lines so far without their time stamp ("YYYY/MM/DD HH:MM:SS ") and newline.
    std::vector<std::string> Lines() const;
    // Lines(), forgetting them.
    std::vector<std::string> Take();
    // Whether any line so far holds part.
    bool Has(std::string_view part) const;
    void Clear();

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;  // as written
    base::LogSink old_;
};

}  // namespace support
