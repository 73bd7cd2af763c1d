#include "state/directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace state {

const base::Error ErrUnsafe = base::Error::Sentinel("another user could plant or change the state");
const base::Error ErrLost = base::Error::Sentinel("the state is lost");

namespace {

std::string errnoText(int err) {
    return std::strerror(err);
}

// "uid 65534 (nobody)", or the number alone when the user has no name.
std::string userText(uid_t uid) {
    std::vector<char> buf(4096);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return fmt::format("uid {} ({})", uid, found->pw_name);
    }
    return fmt::format("uid {}", uid);
}

std::string modeText(mode_t mode) {
    return fmt::format("{:04o}", mode & 07777);
}

base::Result<void> checkOwned(const struct stat& st, const std::string& path, FileRule rule) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me) {
        return base::FailWrapf(ErrUnsafe, "{} is owned by {}, not by {} that runs the service",
                               path, userText(st.st_uid), userText(me));
    }
    if (rule == FileRule::kPrivate && (st.st_mode & 077) != 0) {
        return base::FailWrapf(ErrUnsafe,
                               "{} has mode {}: group and others must have no access (chmod 0600)",
                               path, modeText(st.st_mode));
    }
    return base::Ok();
}

base::Result<void> checkFileStat(const struct stat& st, const std::string& path, FileRule rule) {
    if (S_ISLNK(st.st_mode)) return base::FailWrapf(ErrUnsafe, "{} is a symbolic link", path);
    if (!S_ISREG(st.st_mode)) return base::FailWrapf(ErrUnsafe, "{} is not a regular file", path);
    if (st.st_nlink > 1) {
        return base::FailWrapf(ErrUnsafe, "{} has {} hard links", path, st.st_nlink);
    }
    return checkOwned(st, path, rule);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::Release() {
    return std::exchange(fd_, -1);
}

base::Result<Fd> OpenStateDir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Failf("create state directory {}: {}", dir, errnoText(errno));
    }
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) return base::Failf("open state directory {}: {}", dir, errnoText(errno));
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return base::Failf("open state directory {}: {}", dir, errnoText(errno));
    }
    const uid_t me = ::geteuid();
    if (st.st_uid != me || (st.st_mode & 022) != 0) {
        return base::FailWrapf(ErrUnsafe,
                               "state directory {} is owned by {} with mode {}: it must be owned "
                               "by {} that runs the service and not writable by group or others",
                               dir, userText(st.st_uid), modeText(st.st_mode), userText(me));
    }
    return fd;
}

base::Result<std::optional<struct stat>> CheckFile(int dirFd,
                                                   const std::string& dir,
                                                   const char* name,
                                                   FileRule rule) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>();
        return base::Failf("{}: {}", path, errnoText(errno));
    }
    if (auto r = checkFileStat(st, path, rule); !r) return base::Fail(std::move(r.error()));
    return std::optional<struct stat>(st);
}

base::Result<Fd> OpenOwnedFile(int dirFd, const std::string& dir, const char* name, FileRule rule) {
    const std::string path = dir + "/" + name;
    Fd fd(::openat(dirFd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.Get() < 0) {
        if (errno == ELOOP) return base::FailWrapf(ErrUnsafe, "{} is a symbolic link", path);
        return base::Failf("open {}: {}", path, errnoText(errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return base::Failf("open {}: {}", path, errnoText(errno));
    if (auto r = checkFileStat(st, path, rule); !r) return base::Fail(std::move(r.error()));
    return fd;
}

base::Result<void> WriteMarker(int dirFd, const std::string& dir, const std::string& created) {
    auto held = CheckFile(dirFd, dir, kMarkerName, FileRule::kOwned);
    if (!held) return base::Fail(std::move(held.error()));
    if (*held) return base::Ok();
    const std::string path = dir + "/" + kMarkerName;
    const std::string text = fmt::format(
        "A state of plyth-watcher was created in this directory at {}.\n"
        "While this file exists the service refuses to start without that state's state.db:\n"
        "restore state.db from a backup, or start again with -rescan-from.\n",
        created);
    Fd fd(::openat(dirFd, kMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return base::Failf("create {}: {}", path, errnoText(errno));
    if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd.Get()) != 0 || ::fsync(dirFd) != 0) {
        return base::Failf("write {}: {}", path, errnoText(errno));
    }
    return base::Ok();
}

}  // namespace state
