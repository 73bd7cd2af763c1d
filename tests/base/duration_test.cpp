#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>

namespace base {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
    const char* in;
    Duration want;
    const char* wantErr;  // nullptr when the text parses
};

// clang-format off
const ParseCase kParseCases[] = {
    {"0",          0ns,                 nullptr},
    {"5s",         5s,                  nullptr},
    {"1.5h",       90min,               nullptr},
    {"1h30m",      90min,               nullptr},
    {"500ms",      500ms,               nullptr},
    {"-2s",        -2s,                 nullptr},
    {"+3m",        3min,                nullptr},
    {".5s",        500ms,               nullptr},
    {"1.s",        1s,                  nullptr},
    {"1us",        1us,                 nullptr},
    {"1\xc2\xb5s", 1us,                 nullptr},
    {"1\xce\xbcs", 1us,                 nullptr},
    {"3ns",        3ns,                 nullptr},
    {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns, nullptr},
    {"2562047h47m16.854775807s", Duration{INT64_MAX}, nullptr},
    {"-2562047h47m16.854775808s", Duration{INT64_MIN}, nullptr},
    {"",           0ns, "time: invalid duration \"\""},
    {"-",          0ns, "time: invalid duration \"-\""},
    {"5",          0ns, "time: missing unit in duration \"5\""},
    {"-0",         0ns, nullptr},
    {"5x",         0ns, "time: unknown unit \"x\" in duration \"5x\""},
    {"5 s",        0ns, "time: unknown unit \" s\" in duration \"5 s\""},
    {".s",         0ns, "time: invalid duration \".s\""},
    {"s",          0ns, "time: invalid duration \"s\""},
    {"2562047h47m16.854775808s", 0ns, "time: invalid duration \"2562047h47m16.854775808s\""},
    {"9223372036854775808ns", 0ns, "time: invalid duration \"9223372036854775808ns\""},
};
// clang-format on

TEST(ParseDuration, MatchesTable) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.in);
        auto got = ParseDuration(c.in);
        if (c.wantErr == nullptr) {
            ASSERT_TRUE(got.has_value()) << got.error().Message();
            EXPECT_EQ(got->count(), c.want.count());
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().Message(), c.wantErr);
        }
    }
}

struct FormatCase {
    Duration in;
    const char* want;
};

// clang-format off
const FormatCase kFormatCases[] = {
    {0ns,                "0s"},
    {5s,                 "5s"},
    {90s,                "1m30s"},
    {12h,                "12h0m0s"},
    {1500ms,             "1.5s"},
    {500ms,              "500ms"},
    {1500us,             "1.5ms"},
    {1us,                "1\xc2\xb5s"},
    {10ns,               "10ns"},
    {-2s,                "-2s"},
    {1h + 1ns,           "1h0m0.000000001s"},
    {Duration{INT64_MIN}, "-2562047h47m16.854775808s"},
};
// clang-format on

TEST(FormatDuration, MatchesTable) {
    for (const auto& c : kFormatCases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatDuration(c.in), c.want);
    }
}

TEST(FormatDuration, RoundTripsThroughParse) {
    for (Duration d : {Duration{1ns}, Duration{999ms}, Duration{1h + 2min + 3s + 4ms},
                       Duration{-90min}, Duration{1234567890123ns}}) {
        auto back = ParseDuration(FormatDuration(d));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->count(), d.count());
    }
}

}  // namespace
}  // namespace base
