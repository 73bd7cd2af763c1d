#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/keccak.h"
#include "dealer/files_internal.h"

namespace dealer::detail {

namespace {

base::Result<void> writeAll(int fd, const std::string& content, const std::string& path) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return base::Failf("write {}: {}", path, std::strerror(errno));
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0) return base::Failf("sync {}: {}", path, std::strerror(errno));
    return {};
}

void syncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

base::Result<void> CheckOutDir(const std::string& dir, const std::vector<std::string>& names) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return base::Failf("out directory {}: {}", dir, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return base::Failf("out directory {}: {}", dir, std::strerror(ENOTDIR));
    }
    // A real file, not access(2): root passes that check on a read-only mount's directory too.
    std::string probe = dir + "/.plyth-dealer-probe-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return base::Failf("out directory {}: {}", dir, std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) == 0) {
            return base::Failf("create {}: {}", path, std::strerror(EEXIST));
        }
    }
    return {};
}

StagedFiles::~StagedFiles() {
    for (const auto& e : entries_)
        ::unlink(e.temp.c_str());
}

base::Result<void> StagedFiles::Add(const std::string& name, const std::string& content) {
    Entry e{.temp = dir_ + "/." + name + ".XXXXXX", .path = dir_ + "/" + name};
    const int fd = ::mkostemp(e.temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return base::Failf("create {}: {}", e.path, std::strerror(errno));
    entries_.push_back(e);
    auto ok = writeAll(fd, content, e.path);
    if (::close(fd) != 0 && ok) {
        return base::Failf("close {}: {}", e.path, std::strerror(errno));
    }
    return ok;
}

base::Result<void> StagedFiles::Commit() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (::renameat2(AT_FDCWD, e.temp.c_str(), AT_FDCWD, e.path.c_str(), RENAME_NOREPLACE) ==
            0) {
            continue;
        }
        const int err = errno;
        const std::string path = e.path;
        for (std::size_t j = 0; j < i; ++j)
            ::unlink(entries_[j].path.c_str());
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return base::Failf("create {}: {}", path, std::strerror(err));
    }
    entries_.clear();
    syncDir(dir_);
    return {};
}

base::Result<void> AddNodeAnswer(StagedFiles& files,
                                 std::size_t index,
                                 base::ByteView share,
                                 const std::string& groupHex) {
    std::string hex = base::HexEncode(share);
    std::string json = fmt::format(R"({{"share":"{}","group_key":"{}"}})", hex, groupHex);
    base::SecureZero(hex);
    json.push_back('\n');
    auto ok = files.Add(fmt::format("party-{}.json", index), json);
    base::SecureZero(json);
    return ok;
}

std::vector<std::string> PartyFiles(std::size_t index) {
    return {fmt::format("party-{}.json", index), "group_key.hex"};
}

std::string GroupAddress(base::ByteView groupKey) {
    const base::Hash32 h = crypto::Keccak256({groupKey});
    return "0x" + base::HexEncode(base::ByteView(h).subspan(12));
}

}  // namespace dealer::detail
