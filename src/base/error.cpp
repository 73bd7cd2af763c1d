#include "base/error.h"

#include <atomic>
#include <cctype>

namespace base {

Error Error::Sentinel(std::string message) {
    Error err(std::move(message));
    static std::atomic<std::uint64_t> lastIdentity{0};
    err.identity_ = ++lastIdentity;
    return err;
}

Error Error::Sentinel(std::string message, const Error& kind) {
    Error err = Sentinel(std::move(message));
    err.cause_ = std::make_shared<const Error>(kind);
    return err;
}

bool Error::Is(const Error& sentinel) const {
    if (sentinel.identity_ == 0) return false;
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
        if (e->identity_ == sentinel.identity_) return true;
        for (const auto& j : e->joined_) {
            if (j->Is(sentinel)) return true;
        }
    }
    return false;
}

std::string LowerFirst(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error Wrap(Error cause, std::string_view prefix) {
    Error out(fmt::format("{}: {}", prefix, cause.Message()));
    out.cause_ = std::make_shared<const Error>(std::move(cause));
    return out;
}

Error Join(std::string message, std::vector<Error> causes) {
    Error out(std::move(message));
    if (causes.empty()) return out;
    out.cause_ = std::make_shared<const Error>(std::move(causes.back()));
    causes.pop_back();
    for (Error& c : causes) {
        out.joined_.push_back(std::make_shared<const Error>(std::move(c)));
    }
    return out;
}

}  // namespace base
