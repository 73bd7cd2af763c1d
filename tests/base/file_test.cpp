#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, OnlyRegularFilesWithinTheLimit) {
    support::TempDir dir("plyth-file");
    const std::string limitText(1024, 'k');
    if (::mkfifo(dir.Path("fifo").c_str(), 0600) != 0) GTEST_FAIL() << "mkfifo";
    fs::create_symlink(dir.Write("target", "linked"), dir.Path("link"));
    fs::create_symlink(dir.Path("fifo"), dir.Path("fifo-link"));
    struct Case {
        const char* name;
        std::string path;
        std::size_t limit;
        std::string want;     // the content, when it loads
        std::string wantErr;  // else the error
    };
    const Case cases[] = {
        {"exactly at the limit", dir.Write("at", limitText), 1024, limitText, ""},
        {"a link to a regular file", dir.Path("link"), 1024, "linked", ""},
        {"no limit", dir.Write("long", std::string(5000, 'x')), kNoFileLimit,
         std::string(5000, 'x'), ""},
        {"one byte over", dir.Write("over", limitText + "k"), 1024, "",
         "read " + dir.Path("over") + ": larger than 1 KiB"},
        {"a FIFO without a writer", dir.Path("fifo"), 1024, "",
         "read " + dir.Path("fifo") + ": not a regular file"},
        {"a link to a FIFO", dir.Path("fifo-link"), 1024, "",
         "read " + dir.Path("fifo-link") + ": not a regular file"},
        {"a device that never ends", "/dev/zero", 4 * 1024 * 1024, "",
         "read /dev/zero: not a regular file"},
        {"a directory", dir.Path("."), 1024, "", "read " + dir.Path(".") + ": not a regular file"},
        // Regular, with a size of 0 until read: the limit holds while reading too.
        {"a file that says it is empty", "/proc/self/maps", 100, "",
         "read /proc/self/maps: larger than 100 bytes"},
        {"missing", dir.Path("none"), 1024, "",
         "open " + dir.Path("none") + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = ReadFile(c.path, c.limit);
        auto secret = ReadSecretFile(c.path, c.limit);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(text.has_value()) << text.error().Message();
            EXPECT_EQ(*text, c.want);
            ASSERT_TRUE(secret.has_value());
            EXPECT_EQ(std::string(secret->View().begin(), secret->View().end()), c.want);
        } else {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error().Message(), c.wantErr);
            ASSERT_FALSE(secret.has_value());
            EXPECT_EQ(secret.error().Message(), c.wantErr);
        }
    }
}

}  // namespace
}  // namespace base
