// The state directory and its files as another local user could have prepared them.
#include "state/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "state/store.h"
#include "support/temp_dir.h"

namespace state {
namespace {

namespace fs = std::filesystem;
using support::TempDir;
using ::testing::HasSubstr;

// A user that is not the one running the tests.
constexpr uid_t kOtherUser = 65534;

// One fixed identity for each case, so what differs between them is the planted directory or file.
Identity testIdentity() {
    return {1330663759, "bridge", "5fbdb2315678afecb367f032d93f642f64180aa3", 96369,
            "2c7536e3605d9c16a7a3d7b1898e529396a65c23"};
}

// lchown changes a symbolic link itself rather than its target. Giving a file away takes root, so
// cases that call this set needsRoot. A failed ASSERT returns from this helper only; the lambda
// that called it carries on.
void chownOther(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

// The stream is a temporary, closed and flushed at the end of its statement. The mode is then set
// to exactly 0600 whatever the umask, so a file planted this way has a single fault: the owner or
// mode the case changes afterwards. An existing file is truncated and written anew.
void privateFile(const std::string& path, const std::string& text = "") {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A file that cannot be opened reads as an empty string, so a deleted victim also fails the
// comparison with its text.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case prepares a state directory in its own way, and NewStore must refuse it, or accept it
// for the two modes at the end. Cases about the directory call chmod after creating it, because
// the creation mode passes through the umask. Cases about a file leave the directory at the
// umask's mode; 022 gives 0755, which the last case shows to be accepted, so the file alone is at
// fault.
TEST(NewStore, RefusesADirectoryOrFileAnotherUserCouldHavePlanted) {
    struct Case {
        const char* name;
        bool needsRoot;                                 // chown to another user
        std::function<void(const std::string&)> plant;  // given the state directory
        const char* want;                               // in the message; "" when accepted
    };
    // The victim outside the state directory: a symbolic link must not lead the store to it.
    TempDir outside;
    // Declared before the cases because their lambdas capture it by reference.
    const std::string victim = outside.Path("victim");
    // clang-format off
    const Case cases[] = {
        {"a directory anyone may write", false,
         [](const std::string& d) { fs::create_directory(d); fs::permissions(d, fs::perms::all); },
         " with mode 0777: it must be owned by "},
        {"a directory its group may write", false,
         [](const std::string& d) { fs::create_directory(d); ::chmod(d.c_str(), 0770); },
         " with mode 0770: it must be owned by "},
        {"a directory of another user", true,
         [](const std::string& d) { fs::create_directory(d); ::chmod(d.c_str(), 0700); chownOther(d); },
         " is owned by uid 65534"},
        {"a lock that is a symbolic link", false,
         [&](const std::string& d) { fs::create_directory(d); fs::create_symlink(victim, d + "/lock"); },
         "/lock is a symbolic link"},
        {"a lock of another user", true,
         [](const std::string& d) { fs::create_directory(d); privateFile(d + "/lock"); chownOther(d + "/lock"); },
         "/lock is owned by uid 65534"},
        {"a state.db that is a symbolic link", false,
         [&](const std::string& d) { fs::create_directory(d); fs::create_symlink(victim, d + "/state.db"); },
         "/state.db is a symbolic link"},
        {"a state.db of another user", true,
         [](const std::string& d) { fs::create_directory(d); privateFile(d + "/state.db"); chownOther(d + "/state.db"); },
         "/state.db is owned by uid 65534"},
        {"a state.db its group may read", false,
         [](const std::string& d) { fs::create_directory(d); privateFile(d + "/state.db"); ::chmod((d + "/state.db").c_str(), 0640); },
         "/state.db has mode 0640: group and others must have no access"},
        {"a write-ahead log that is a symbolic link", false,
         [&](const std::string& d) { fs::create_directory(d); fs::create_symlink(victim, d + "/state.db-wal"); },
         "/state.db-wal is a symbolic link"},
        {"a shared-memory index of another user", true,
         [](const std::string& d) { fs::create_directory(d); privateFile(d + "/state.db-shm"); chownOther(d + "/state.db-shm"); },
         "/state.db-shm is owned by uid 65534"},
        {"a journal others may write", false,
         [](const std::string& d) { fs::create_directory(d); privateFile(d + "/state.db-journal"); ::chmod((d + "/state.db-journal").c_str(), 0602); },
         "/state.db-journal has mode 0602"},
        {"a directory as systemd makes it with mode 0750", false,
         [](const std::string& d) { fs::create_directory(d); ::chmod(d.c_str(), 0750); },
         ""},
        {"a directory with mode 0755", false,
         [](const std::string& d) { fs::create_directory(d); ::chmod(d.c_str(), 0755); },
         ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out just this case when the tests do not run as root; the others still count.
        if (c.needsRoot && ::geteuid() != 0) continue;
        // Written afresh for each case, so that a change made in one cannot show up in the next.
        privateFile(victim, "root's own\n");
        // A new parent per case. The state directory does not exist until plant creates it.
        TempDir dir;
        const std::string state = dir.Path("state");
        c.plant(state);
        auto s = NewStore(state, testIdentity());
        if (*c.want == '\0') {
            EXPECT_TRUE(s) << s.error().Message();
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrUnsafe)) << s.error().Message();
        // The wanted texts are fragments, because the full message holds the temporary path and
        // the uid of whoever runs the tests.
        EXPECT_THAT(s.error().Message(), HasSubstr(c.want));
        EXPECT_THAT(s.error().Message(),
                    ::testing::EndsWith(": another user could plant or change the state"));
        // The links point at this file, so unchanged content shows that the store neither
        // truncated it nor wrote through the link before refusing.
        EXPECT_EQ(readAll(victim), "root's own\n");
    }
}

TEST(OpenStateDir, NamesTheOwnerAndTheModeItRefuses) {
    TempDir dir;
    const std::string state = dir.Path("state");
    fs::create_directory(state);
    // Sets exactly 0777; create_directory alone would leave out the umask's bits.
    fs::permissions(state, fs::perms::all);
    auto opened = OpenStateDir(state);
    ASSERT_FALSE(opened);
    // A directory made by this process belongs to its effective user, so the owner found and the
    // owner required are the same uid, and only the mode is wrong.
    const std::string me = "uid " + std::to_string(::geteuid());
    // MatchesRegex compares the whole message. After each uid it allows an optional part in
    // parentheses, so both "uid 1000" and "uid 1000 (name)" match. The path goes into the pattern
    // as it is, so it must hold no character that would change the pattern's meaning.
    EXPECT_THAT(
        opened.error().Message(),
        ::testing::MatchesRegex("state directory " + state + " is owned by " + me +
                                "( \\([^)]*\\))? with mode 0777: it must be owned by " + me +
                                "( \\([^)]*\\))? that runs the service and not writable "
                                "by group or others: another user could plant or "
                                "change the state"));

    // Made when missing, for this user alone.
    const std::string made = dir.Path("a/b/state");
    // Neither a nor b exists yet, so the missing parents have to be made as well.
    ASSERT_TRUE(OpenStateDir(made));
    // An exact comparison with 0700: a single bit for group or others fails it.
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace state
