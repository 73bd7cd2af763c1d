#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace api {

// One parsed request as the handler sees it.
struct Request {
    std::string Method;
    std::string Target;  // origin form as sent: the escaped path and the query
    std::string Host;    // as the client sent it, port included; empty when none was sent
};

// The answer a handler builds; the server sends it after the handler returns, without the
// body for HEAD. Content-Length, Date and Connection are the server's.
struct Response {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // Called when sending the answer fails (a client that went away), from the server's task.
    void (*OnWriteError)(const base::Error& err) = nullptr;

    void SetHeader(std::string_view name, std::string_view value);
    // The value of a header set by the handler, or empty.
    std::string_view Header(std::string_view name) const;
};

using Handler = std::function<void(Response& w, const Request& r)>;

}  // namespace api
