#include "api/json_writer.h"

#include <fmt/format.h>

#include "base/json.h"

namespace api {

void JSONWriter::Key(std::string_view key) {
    separate();
    base::AppendJSONString(out_, key);
    out_.push_back(':');
    needComma_ = false;
}

void JSONWriter::String(std::string_view text) {
    separate();
    base::AppendJSONString(out_, text);
    needComma_ = true;
}

void JSONWriter::Uint(std::uint64_t v) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    needComma_ = true;
}

void JSONWriter::Int(std::int64_t v) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    needComma_ = true;
}

void JSONWriter::Bool(bool v) {
    separate();
    out_ += v ? "true" : "false";
    needComma_ = true;
}

void JSONWriter::Null() {
    separate();
    out_ += "null";
    needComma_ = true;
}

}  // namespace api
