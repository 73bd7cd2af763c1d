#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const {
    return name.empty() ? path_.string() : (path_ / name).string();
}

std::string TempDir::Write(std::string_view name, std::string_view text) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
}

std::string TempDir::Write(std::string_view name, std::string_view text, mode_t mode) const {
    std::string file = Write(name, text);
    if (::chmod(file.c_str(), mode) != 0) std::abort();
    return file;
}

}  // namespace support
