#include "base/error.h"

namespace base {

Error Error::Sentinel(std::string message) {
    Error err(std::move(message));
    // The identity only has to be unique and stable; a heap cell per sentinel gives both.
    err.identity_ = new char(0);
    return err;
}

bool Error::Is(const Error& sentinel) const {
    if (sentinel.identity_ == nullptr) return false;
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
        if (e->identity_ == sentinel.identity_) return true;
    }
    return false;
}

Error Wrap(Error cause, std::string_view prefix) {
    Error out(fmt::format("{}: {}", prefix, cause.Message()));
    out.cause_ = std::make_shared<const Error>(std::move(cause));
    return out;
}

}  // namespace base
