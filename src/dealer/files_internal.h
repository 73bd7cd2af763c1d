#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

// The files both commands write, and the checks made before any work starts.
namespace dealer::detail {

// Fails unless dir is a directory this process can create files in and none of names exists
// in it. Errors: "out directory <dir>: <reason>", "create <dir>/<name>: File
// exists".
[[nodiscard]] base::Result<void> CheckOutDir(const std::string& dir,
                                             const std::vector<std::string>& names);

// Files written under temporary names in one directory (mode 0600) and given their own names
// only together: nothing of a failed run is left behind. Not thread-safe.
class StagedFiles {
public:
    explicit StagedFiles(std::string dir) : dir_(std::move(dir)) {}
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    // Removes every temporary still there.
    ~StagedFiles();

    // Writes content durably to a temporary beside dir/name.
    [[nodiscard]] base::Result<void> Add(const std::string& name, const std::string& content);
    // Renames every temporary to its name, never over an existing file; on a failure the files
    // renamed so far are removed again. Error: "create <path>: <reason>".
    [[nodiscard]] base::Result<void> Commit();

private:
    struct Entry {
        std::string temp;
        std::string path;
    };
    std::string dir_;
    std::vector<Entry> entries_;
};

// party-<index>.json, the key-management service's answer for the node
// ({"share":"<hex>","group_key":"<hex>"}), staged; the JSON copy of the share is wiped here.
[[nodiscard]] base::Result<void> AddNodeAnswer(StagedFiles& files,
                                               std::size_t index,
                                               base::ByteView share,
                                               const std::string& groupHex);

// The file names a party's run writes: party-<index>.json and group_key.hex.
std::vector<std::string> PartyFiles(std::size_t index);

// The group's address, 0x hex, from the 64-byte group key.
std::string GroupAddress(base::ByteView groupKey);

}  // namespace dealer::detail
