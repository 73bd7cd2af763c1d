/*
 * Checks a text comparison that ignores case for ASCII letters alone, running one table of pairs
 * in both orders.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct FoldCase {
    const char* name;
    std::string_view a, b;
    bool want;
};
// clang-format off
constexpr FoldCase kFoldCases[] = {
    {"letters of either case match",     "Content-TYPE", "content-type", true},
    {"empty texts match",                "",             "",             true},
    {"a prefix is not equal",            "http",         "https",        false},
    {"only A to Z fold: '@' is not '`'", "@",            "`",            false},
    {"'[' is not '{'",                   "[",            "{",            false},
    {"bytes outside ASCII match exactly", "\xc3\x89",    "\xc3\xa9",     false},
    {"the same bytes outside ASCII match", "\xc3\x89t",  "\xc3\x89T",    true},
};
// clang-format on

TEST(EqualFold, FoldsOnlyASCIILetters) {
    for (const auto& c : kFoldCases) {
        SCOPED_TRACE(c.name);
        // '@' (0x40) and '`' (0x60) differ in just the bit that parts 'A' from 'a', so folding by
        // that bit without a range check would fail here.
        EXPECT_EQ(EqualFold(c.a, c.b), c.want);
        // Swapped, to catch folding applied to one side only.
        EXPECT_EQ(EqualFold(c.b, c.a), c.want);
    }
}

}  // namespace
}  // namespace base
