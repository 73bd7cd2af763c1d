#include "api/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/log.h"
#include "base/text.h"

namespace api {
namespace {

// The path with %XX escapes decoded; nothing for a malformed escape.
std::optional<std::string> unescapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        std::uint8_t byte = 0;
        if (base::HexDecodeTo(std::span(&byte, 1), path.substr(i + 1, 2)) != 2) return std::nullopt;
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    return out;
}

std::string escapePath(std::string_view path) {
    static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

void plainText(Response& w, int status, std::string_view body) {
    w.Status = status;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.Body = body;
}

}  // namespace

void Response::SetHeader(std::string_view name, std::string_view value) {
    for (auto& [n, v] : Headers) {
        if (base::EqualFold(n, name)) {
            v = value;
            return;
        }
    }
    Headers.emplace_back(name, value);
}

std::string_view Response::Header(std::string_view name) const {
    for (const auto& [n, v] : Headers) {
        if (base::EqualFold(n, name)) return v;
    }
    return {};
}

std::string CleanURLPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = "/";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.size() > 1 && !path.empty() && path.back() == '/') out += '/';
    return out;
}

void Router::Handle(std::string_view pattern, Handler handler) {
    std::size_t space = pattern.find(' ');
    if (space == std::string_view::npos || pattern.substr(space + 1).empty()) {
        base::Panic(fmt::format("api: route pattern without method and path: {}", pattern));
    }
    routes_[std::string(pattern.substr(space + 1))].push_back(
        Route{std::string(pattern.substr(0, space)), std::move(handler)});
}

void Router::ServeHTTP(Response& w, const Request& r) const {
    std::string_view target = r.Target;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view rawQuery = q == std::string_view::npos ? "" : target.substr(q + 1);

    auto path = unescapePath(rawPath);
    if (!path) return plainText(w, 400, "400 Bad Request\n");
    if (std::string clean = CleanURLPath(*path); clean != *path) {
        std::string location = escapePath(clean);
        if (!rawQuery.empty()) location += "?" + std::string(rawQuery);
        w.Status = 301;
        w.SetHeader("Location", location);
        if (r.Method == "GET" || r.Method == "HEAD") {
            w.SetHeader("Content-Type", "text/html; charset=utf-8");
            w.Body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", htmlEscape(location));
        }
        return;
    }

    auto found = routes_.find(*path);
    if (found == routes_.end()) return plainText(w, 404, "404 page not found\n");
    for (const Route& route : found->second) {
        if (route.Method == r.Method || (route.Method == "GET" && r.Method == "HEAD")) {
            return route.Fn(w, r);
        }
    }
    std::string allow;
    for (const Route& route : found->second) {
        if (!allow.empty()) allow += ", ";
        allow += route.Method;
        if (route.Method == "GET") allow += ", HEAD";
    }
    w.SetHeader("Allow", allow);
    plainText(w, 405, "Method Not Allowed\n");
}

}  // namespace api
