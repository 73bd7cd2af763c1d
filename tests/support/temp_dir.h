#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A fresh directory under the system's temporary directory, removed with all it holds when the
// object goes. Aborts when none can be made: no test that asked for one could run.
class TempDir {
public:
    // The directory's name is prefix followed by six random characters.
    explicit TempDir(std::string_view prefix = "plyth");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of name inside the directory (nothing is made), or the directory's own when
    // name is empty.
    std::string Path(std::string_view name = "") const;
    // Writes text, as bytes, to name inside the directory, its parent directories made; returns
    // its path.
    std::string Write(std::string_view name, std::string_view text) const;
    // The same, the file then given mode.
    std::string Write(std::string_view name, std::string_view text, mode_t mode) const;

private:
    std::filesystem::path path_;
};

}  // namespace support
