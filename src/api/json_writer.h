#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace api {

// Compact JSON appended to a string, members in the order written; strings escaped as
// base::AppendJSONString writes them (safe to embed in HTML, always valid UTF-8).
class JSONWriter {
public:
    explicit JSONWriter(std::string& out) : out_(out) {}

    void BeginObject() { open('{'); }
    void EndObject() { close('}'); }
    void BeginArray() { open('['); }
    void EndArray() { close(']'); }
    void Key(std::string_view key);
    void String(std::string_view text);
    void Uint(std::uint64_t v);
    void Int(std::int64_t v);
    void Bool(bool v);
    void Null();

private:
    void separate() {
        if (needComma_) out_.push_back(',');
    }
    void open(char c) {
        separate();
        out_.push_back(c);
        needComma_ = false;
    }
    void close(char c) {
        out_.push_back(c);
        needComma_ = true;
    }

    std::string& out_;
    bool needComma_ = false;
};

}  // namespace api
