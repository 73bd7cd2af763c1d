#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"

// The key-management token sits at a fixed path of the host (config::kKMSTokenPath,
// /var/run/secrets/mereth/kms-token, /var/run being /run). A test never reads or writes the
// host's: the binary runs in a mount namespace of its own with a scratch /run, where the test's
// setup puts a token (or a FIFO, or nothing).
namespace support {

inline constexpr const char* kTokenDir = "/run/secrets/mereth";

// Whether this host lets a test make such a namespace (it takes root).
inline bool CanUnshareMounts() {
    return std::system("unshare -m -- sh -c 'mount -t tmpfs none /run' >/dev/null 2>&1") == 0;
}

// The arguments that run the service binary with args in a private mount namespace, after
// setup (a shell command; "true" for none) ran there on an empty /run holding only kTokenDir.
// Give them to a Process started with kInPrivateRun in its environment.
inline std::vector<std::string> InPrivateRun(const std::string& setup,
                                             const std::vector<std::string>& args) {
    const std::string script = "mount -t tmpfs none /run && mkdir -p " + std::string(kTokenDir) +
                               " && " + setup + " && exec \"$@\"";
    std::vector<std::string> out = {"-m", "--", "sh", "-c", script, "sh", BinaryPath()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// The Process environment entry that starts unshare in place of the binary.
inline constexpr const char* kInPrivateRun = "PLYTH_BINARY=/usr/bin/unshare";

}  // namespace support
