#include "api/json_writer.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(JSONWriter, SeparatesMembersAndItems) {
    std::string out;
    JSONWriter jw(out);
    jw.BeginObject();
    jw.Key("a");
    jw.BeginArray();
    jw.Uint(18446744073709551615u);
    jw.Int(-9223372036854775807 - 1);
    jw.BeginObject();
    jw.EndObject();
    jw.BeginArray();
    jw.EndArray();
    jw.EndArray();
    jw.Key("b");
    jw.Null();
    jw.Key("c");
    jw.Bool(false);
    jw.EndObject();
    EXPECT_EQ(out, R"({"a":[18446744073709551615,-9223372036854775808,{},[]],"b":null,"c":false})");
}

}  // namespace
}  // namespace api
