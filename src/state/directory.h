#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace state {

// A state directory, or a file in it, that another user could have made or could change: not
// owned by this process's user, writable by group or others, or a symbolic link.
extern const base::Error ErrUnsafe;
// The directory held a state (its marker says so) but state.db is missing, empty or cannot be
// read: the ledger is gone unless a backup brings it back.
extern const base::Error ErrLost;

// The file that marks a directory as having held a state; written beside state.db once the
// state is made, never inside the database, so that losing the database does not lose it.
inline constexpr const char* kMarkerName = "state-created";

// An owned file descriptor, closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int Get() const { return fd_; }
    // Hands the descriptor over: the object no longer closes it.
    int Release();

private:
    int fd_ = -1;
};

// Opens the state directory, creating it (mode 0700, and its missing parents) when it does
// not exist. ErrUnsafe when it is not owned by this process's effective user or is writable by
// group or others; the error names the owner and the mode.
[[nodiscard]] base::Result<Fd> OpenStateDir(const std::string& dir);

// The file `name` in the directory, as lstat sees it, or none when it does not exist.
// ErrUnsafe when it is a symbolic link, not a regular file, not owned by this process's
// effective user or, with kPrivate, open to group or others in any way.
enum class FileRule { kOwned, kPrivate };
[[nodiscard]] base::Result<std::optional<struct stat>> CheckFile(int dirFd,
                                                                 const std::string& dir,
                                                                 const char* name,
                                                                 FileRule rule);

// Opens (creating with mode 0600) the file `name` in the directory without following a
// symbolic link, and checks it as CheckFile does with `rule`.
[[nodiscard]] base::Result<Fd> OpenOwnedFile(int dirFd,
                                             const std::string& dir,
                                             const char* name,
                                             FileRule rule);

// Writes the marker (kMarkerName) when it is missing, and makes it and its directory entry
// durable. `created` is the text of when, for the operator who reads it.
[[nodiscard]] base::Result<void> WriteMarker(int dirFd,
                                             const std::string& dir,
                                             const std::string& created);

}  // namespace state
