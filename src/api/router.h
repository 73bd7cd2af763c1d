#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/http.h"

namespace api {

// Method-and-path routing: exact paths only; a GET route also answers HEAD; another method
// on a known path gets 405 with Allow; any other path 404 "404 page not found"; a path with
// doubled slashes or dot segments a 301 to its clean form. Read-only once built.
class Router {
public:
    // pattern is "METHOD /path".
    void Handle(std::string_view pattern, Handler handler);
    void ServeHTTP(Response& w, const Request& r) const;

private:
    struct Route {
        std::string Method;
        Handler Fn;
    };
    std::unordered_map<std::string, std::vector<Route>> routes_;  // by unescaped path
};

// The clean form of an unescaped URL path: rooted, no doubled slashes, no "." or ".."
// segments; a trailing slash stays.
std::string CleanURLPath(std::string_view path);

}  // namespace api
