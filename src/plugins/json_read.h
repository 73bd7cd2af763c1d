#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plugins {

// Readers for the JSON answers of source-chain nodes and APIs. They follow one rule set:
// members that are not asked for are ignored, null (or an absent member) reads as the zero
// value, and a value of the wrong type is an error naming where it sits ("[2].slot").

// The most values (scalars, lists and objects) a parsed answer may hold. A parsed value takes
// about 70 bytes, so this keeps one answer's document under about 40 MiB whatever its shape.
inline constexpr std::size_t kMaxJSONValues = std::size_t{1} << 19;

// The parsed document; empty or malformed text, or one of more than kMaxJSONValues values, is
// an error.
[[nodiscard]] base::Result<nlohmann::json> ParseJSON(std::string_view text);

// The member's value, or nullptr when j is null or lacks the member (or holds null there).
// j must be an object or null.
[[nodiscard]] base::Result<const nlohmann::json*> JSONMember(const nlohmann::json& j,
                                                             const char* key,
                                                             std::string_view where);

[[nodiscard]] base::Result<std::uint64_t> JSONU64(const nlohmann::json* j, std::string_view where);
[[nodiscard]] base::Result<std::string> JSONString(const nlohmann::json* j, std::string_view where);
[[nodiscard]] base::Result<bool> JSONBool(const nlohmann::json* j, std::string_view where);
// j must be a list or null; null gives nullptr.
[[nodiscard]] base::Result<const nlohmann::json::array_t*> JSONList(const nlohmann::json* j,
                                                                    std::string_view where);

// The member key of the object j (at where) read as one value: JSONMember followed by the
// reader, whose errors name JSONPath(where, key). An absent or null member reads as the zero
// value (nullptr for a list).
[[nodiscard]] base::Result<std::uint64_t> JSONU64At(const nlohmann::json& j,
                                                    const char* key,
                                                    std::string_view where);
[[nodiscard]] base::Result<std::string> JSONStringAt(const nlohmann::json& j,
                                                     const char* key,
                                                     std::string_view where);
[[nodiscard]] base::Result<bool> JSONBoolAt(const nlohmann::json& j,
                                            const char* key,
                                            std::string_view where);
[[nodiscard]] base::Result<const nlohmann::json::array_t*> JSONListAt(const nlohmann::json& j,
                                                                      const char* key,
                                                                      std::string_view where);

// "where.key", or "key" at the top.
std::string JSONPath(std::string_view where, std::string_view key);
// "where[i]".
std::string JSONPath(std::string_view where, std::size_t index);

}  // namespace plugins
