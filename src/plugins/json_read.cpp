#include "plugins/json_read.h"

#include <fmt/format.h>

#include "base/log.h"

namespace plugins {
namespace {

using nlohmann::json;

std::string typeText(const json& j) {
    if (j.is_number()) return fmt::format("number {}", j.dump());
    return j.type_name();
}

base::Error wrongType(const json& j, std::string_view want, std::string_view where) {
    if (where.empty()) return base::Errorf("cannot read {} as {}", typeText(j), want);
    return base::Errorf("{}: cannot read {} as {}", where, typeText(j), want);
}

bool isNull(const json* j) {
    return j == nullptr || j->is_null();
}

template <typename Read>
auto readMember(const json& j, const char* key, std::string_view where, Read read)
    -> decltype(read(nullptr, where)) {
    auto member = JSONMember(j, key, where);
    if (!member) return base::Fail(std::move(member.error()));
    return read(*member, JSONPath(where, key));
}

}  // namespace

base::Result<json> ParseJSON(std::string_view text) {
    struct TooManyValues {};
    std::size_t values = 0;
    // Counted as they are read, so that an answer of empty lists never grows to its full
    // parsed size (some 24 bytes per byte of text).
    auto count = [&values](int, json::parse_event_t event, json&) {
        if (event == json::parse_event_t::value || event == json::parse_event_t::array_start ||
            event == json::parse_event_t::object_start) {
            if (++values > kMaxJSONValues) throw TooManyValues{};
        }
        return true;
    };
    try {
        return json::parse(text, count);
    } catch (const TooManyValues&) {
        return base::Failf("answer holds more than {} JSON values", kMaxJSONValues);
    } catch (const json::parse_error& e) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return base::Failf("unexpected end of JSON input");
        }
        return base::Failf("invalid JSON at byte {}", e.byte);
    } catch (const std::exception& e) {
        // A number too large for a double ("1e400") is valid JSON that the parser refuses;
        // its text carries a "[json.exception...] " tag that is left out here.
        std::string_view what = e.what();
        if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos)
            what.remove_prefix(end + 2);
        return base::Failf("{}", base::OutsideText(what));
    }
}

base::Result<const json*> JSONMember(const json& j, const char* key, std::string_view where) {
    if (j.is_null()) return nullptr;
    if (!j.is_object()) return base::Fail(wrongType(j, "object", where));
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

base::Result<std::uint64_t> JSONU64(const json* j, std::string_view where) {
    if (isNull(j)) return 0;
    if (!j->is_number_unsigned()) return base::Fail(wrongType(*j, "unsigned integer", where));
    return j->get<std::uint64_t>();
}

base::Result<std::string> JSONString(const json* j, std::string_view where) {
    if (isNull(j)) return std::string();
    if (!j->is_string()) return base::Fail(wrongType(*j, "string", where));
    return j->get<std::string>();
}

base::Result<bool> JSONBool(const json* j, std::string_view where) {
    if (isNull(j)) return false;
    if (!j->is_boolean()) return base::Fail(wrongType(*j, "boolean", where));
    return j->get<bool>();
}

base::Result<const json::array_t*> JSONList(const json* j, std::string_view where) {
    if (isNull(j)) return nullptr;
    if (!j->is_array()) return base::Fail(wrongType(*j, "list", where));
    return j->get_ptr<const json::array_t*>();
}

base::Result<std::uint64_t> JSONU64At(const json& j, const char* key, std::string_view where) {
    return readMember(j, key, where, JSONU64);
}

base::Result<std::string> JSONStringAt(const json& j, const char* key, std::string_view where) {
    return readMember(j, key, where, JSONString);
}

base::Result<bool> JSONBoolAt(const json& j, const char* key, std::string_view where) {
    return readMember(j, key, where, JSONBool);
}

base::Result<const json::array_t*> JSONListAt(const json& j,
                                              const char* key,
                                              std::string_view where) {
    return readMember(j, key, where, JSONList);
}

std::string JSONPath(std::string_view where, std::string_view key) {
    if (where.empty()) return std::string(key);
    return fmt::format("{}.{}", where, key);
}

std::string JSONPath(std::string_view where, std::size_t index) {
    return fmt::format("{}[{}]", where, index);
}

}  // namespace plugins
