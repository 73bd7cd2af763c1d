/*
 * Exercises the two helpers that guard the dealer's output directory: the check made before the
 * work and the staging that publishes several files at once. Each test has its own TempDir, whose
 * sorted listing shows what was written and also what was left behind. The staging test runs three
 * blocks in order on one directory: a commit that meets a taken name, a drop without a commit, and
 * a commit that succeeds. The later listings rely on the file b that the first block leaves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "dealer/files_internal.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    std::string Path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "plyth-files-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer, and tmpl
        // holds the real name afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        Path = tmpl;
    }
    ~TempDir() { fs::remove_all(Path); }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(Path))
            out.push_back(e.path().filename().string());
        // directory_iterator gives its entries in no set order, and the tests compare whole lists.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(DealerFiles, CheckOutDirRefusesWhatWouldFailAfterTheWork) {
    TempDir d;
    std::ofstream(d.Path + "/party-1.json") << "{}";
    std::ofstream(d.Path + "/plain") << "x";
    struct Case {
        const char* name;
        std::string dir;
        std::vector<std::string> names;
        std::string want;  // empty: accepted
    };
    // clang-format off
    const Case cases[] = {
        {"missing directory", d.Path + "/node0", {"party-0.json"}, "out directory " + d.Path + "/node0: No such file or directory"},
        {"a file, not a directory", d.Path + "/plain", {"party-0.json"}, "out directory " + d.Path + "/plain: Not a directory"},
        {"party file exists", d.Path, {"party-0.json", "party-1.json"}, "create " + d.Path + "/party-1.json: File exists"},
        {"free names", d.Path, {"party-0.json", "group_key.hex"}, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = dealer::detail::CheckOutDir(c.dir, c.names);
        if (c.want.empty()) {
            EXPECT_TRUE(got) << got.error().Message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.want);
        }
    }
    // The probe file the check writes is gone again.
    EXPECT_EQ(d.Names(), (std::vector<std::string>{"party-1.json", "plain"}));
}

TEST(DealerFiles, StagedFilesAppearTogetherOrNotAtAll) {
    TempDir d;
    {
        dealer::detail::StagedFiles files(d.Path);
        ASSERT_TRUE(files.Add("a", "1\n"));
        ASSERT_TRUE(files.Add("b", "2\n"));
        // Added files already lie in the directory, but under temporary names; a's begins with .a.
        // and sorts first.
        EXPECT_TRUE(d.Names().size() == 2 && d.Names()[0].starts_with(".a."));
        // Another writer takes the second name between the check and the end.
        std::ofstream(d.Path + "/b") << "theirs";
        auto got = files.Commit();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "create " + d.Path + "/b: File exists");
    }
    // The name a was free, yet it must not remain after the failed commit, nor may any temporary
    // file; the other writer's b keeps its content.
    EXPECT_EQ(d.Names(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(base::ReadFile(d.Path + "/b").value(), "theirs");
    {
        dealer::detail::StagedFiles files(d.Path);
        ASSERT_TRUE(files.Add("a", "1\n"));
        // Dropped without a commit, as on any failure after the first file.
    }
    EXPECT_EQ(d.Names(), (std::vector<std::string>{"b"}));
    {
        dealer::detail::StagedFiles files(d.Path);
        ASSERT_TRUE(files.Add("a", "1\n"));
        ASSERT_TRUE(files.Commit());
    }
    EXPECT_EQ(d.Names(), (std::vector<std::string>{"a", "b"}));
    struct stat st {};
    ASSERT_EQ(stat((d.Path + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(base::ReadFile(d.Path + "/a").value(), "1\n");
}

}  // namespace
