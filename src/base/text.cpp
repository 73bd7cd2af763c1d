#include "base/text.h"

#include <boost/beast/core/string.hpp>

namespace base {

bool EqualFold(std::string_view a, std::string_view b) {
    return boost::beast::iequals({a.data(), a.size()}, {b.data(), b.size()});
}

std::string RedactURL(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string_view::npos) hostEnd = url.size();
    const std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, hostStart + colon + 1));
    out += "***";
    out += url.substr(hostStart + at);
    return out;
}

}  // namespace base
