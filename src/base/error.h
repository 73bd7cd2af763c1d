#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// An error value: its full text plus the error it wraps, so that a caller can print one line
// ("relay fetch nonce: rpc error -32000: ...") and still ask what lies underneath with Is().
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A sentinel: an error value with an identity of its own that Is() recognises through
    // any number of wrappings. Define sentinels once, at namespace scope.
    static Error Sentinel(std::string message);
    // A sentinel that is also a kind of a wider one: Is() recognises either. The wider one
    // must be initialised first (an inline variable of a header the narrower one includes).
    static Error Sentinel(std::string message, const Error& kind);

    const std::string& Message() const { return message_; }
    // The wrapped error, or nullptr for a leaf.
    const Error* Cause() const { return cause_.get(); }
    // True when this error or any error it wraps is the given sentinel.
    bool Is(const Error& sentinel) const;

    friend Error Wrap(Error cause, std::string_view prefix);
    friend Error Join(std::string message, std::vector<Error> causes);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    // Join's other causes, besides cause_; Is() looks into each.
    std::vector<std::shared_ptr<const Error>> joined_;
    std::uint64_t identity_ = 0;  // non-zero for a sentinel
};

// "prefix: cause" with cause kept inspectable; the %w of the log formats.
[[nodiscard]] Error Wrap(Error cause, std::string_view prefix);

// An error with its own text over several causes (the failures of several endpoints, or one
// kind under a text that does not start with the kind's): Is() finds a sentinel under any of
// them; Cause() is the last one. causes may be empty.
[[nodiscard]] Error Join(std::string message, std::vector<Error> causes);

template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[nodiscard]] Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
    return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

// A foreign library's or the system's message as a leaf error text: its first letter in
// lower case ("No such file" -> "no such file"), the rest unchanged.
std::string LowerFirst(std::string text);

// Result<void> that reads well at a return site: `return base::Ok();`.
inline Result<void> Ok() {
    return {};
}

inline std::unexpected<Error> Fail(Error err) {
    return std::unexpected<Error>(std::move(err));
}

template <typename... Args>
[[nodiscard]] std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// The %w of "prefix: %w" at a return site: `return base::FailWrap(std::move(r.error()), "x");`.
inline std::unexpected<Error> FailWrap(Error cause, std::string_view prefix) {
    return std::unexpected<Error>(Wrap(std::move(cause), prefix));
}

template <typename... Args>
[[nodiscard]] std::unexpected<Error> FailWrapf(Error cause,
                                               fmt::format_string<Args...> format,
                                               Args&&... args) {
    return std::unexpected<Error>(
        Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    auto format(const base::Error& err, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(err.Message(), ctx);
    }
};
