#include "tenant/registry.h"

#include <fcntl.h>
#include <glob.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "tenant/manifest_yaml.h"

namespace tenant {
namespace {

using base::Ok;
using base::Result;

constexpr std::string_view kManifestPattern = "*.yaml";
constexpr std::string_view kSchemaFile = "schema.yaml";
// A manifest is a few kilobytes; a larger file is a wrong file, refused before it is parsed.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// Lexical clean of a slash-separated path: no doubled slashes, "." or inner "..".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

// An unterminated character class or a trailing backslash.
bool malformedPattern(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (++i == pattern.size()) return true;
        } else if (pattern[i] == '[') {
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) ++j;
            bool closed = false;
            for (; j < pattern.size(); ++j) {
                if (pattern[j] == '\\') {
                    if (++j == pattern.size()) return true;
                } else if (pattern[j] == ']' && j > i + 1) {
                    closed = true;
                    break;
                }
            }
            if (!closed) return true;
            i = j;
        }
    }
    return false;
}

// The entries of dir named "*.yaml", dot-files included, in lexical order. The directory is
// part of the pattern, so glob characters in its name match as patterns. A missing or
// unreadable directory has no entries.
Result<std::vector<std::string>> listManifests(const std::string& dir) {
    // Joined as paths join: an empty directory is the working directory, not the root.
    std::string pattern = cleanPath(dir.empty() ? std::string(kManifestPattern)
                                                : dir + "/" + std::string(kManifestPattern));
    if (malformedPattern(pattern)) return base::Failf("syntax error in pattern");
    glob_t matches{};
    int rc = ::glob(pattern.c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &matches);
    std::vector<std::string> paths;
    if (rc == 0) {
        for (std::size_t i = 0; i < matches.gl_pathc; ++i)
            paths.emplace_back(matches.gl_pathv[i]);
    }
    ::globfree(&matches);
    if (rc == GLOB_NOSPACE) return base::Failf("out of memory");
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string_view baseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void appendUTF8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    }
}

// Lower case by Unicode's simple one-to-one mapping, taken from the C.UTF-8 locale (shipped
// with the C library), so that a manifest's "BÜCHER.example" is reached as "bücher.example".
// A byte that is not part of valid UTF-8 becomes U+FFFD. Without that locale only ASCII
// letters change.
std::string lowerCase(std::string_view text) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(std::tolower(c)));
            ++i;
            continue;
        }
        const std::size_t n = base::Utf8SequenceLength(text, i);
        if (n == 0) {
            appendUTF8(out, 0xfffd);
            ++i;
            continue;
        }
        char32_t r = c & (0xff >> (n + 1));
        for (std::size_t k = 1; k < n; ++k)
            r = (r << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        if (utf8 != locale_t{})
            r = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), utf8));
        appendUTF8(out, r);
        i += n;
    }
    return out;
}

}  // namespace

std::shared_ptr<TenantRegistry> NewTenantRegistry(std::string chainDir) {
    return std::make_shared<TenantRegistry>(std::move(chainDir));
}

Result<void> TenantRegistry::Load(const std::string& tenantDir) {
    std::unique_lock lock(mu_);
    if (auto r = loadChains(); !r) return r;
    return loadTenants(tenantDir);
}

Result<void> TenantRegistry::loadChains() {
    auto files = listManifests(chainDir_);
    if (!files) return base::FailWrap(std::move(files.error()), "glob chains");
    for (const std::string& path : *files) {
        auto text = base::ReadFile(path, kMaxManifestBytes);
        if (!text) return base::FailWrapf(std::move(text.error()), "read chain {}", path);
        auto chain = DecodeChainManifest(*text);
        if (!chain) return base::FailWrapf(std::move(chain.error()), "parse chain {}", path);
        std::string_view name = baseName(path);
        name.remove_suffix(kManifestPattern.size() - 1);  // the ".yaml"
        chains_[std::string(name)] = std::make_shared<const ChainManifest>(std::move(*chain));
    }
    return Ok();
}

Result<void> TenantRegistry::loadTenants(const std::string& tenantDir) {
    auto files = listManifests(tenantDir);
    if (!files) return base::FailWrap(std::move(files.error()), "glob tenants");
    for (const std::string& path : *files) {
        if (baseName(path) == kSchemaFile) continue;
        auto text = base::ReadFile(path, kMaxManifestBytes);
        if (!text) return base::FailWrapf(std::move(text.error()), "read tenant {}", path);
        auto decoded = DecodeTenant(*text);
        if (!decoded) return base::FailWrapf(std::move(decoded.error()), "parse tenant {}", path);
        if (auto valid = validateTenant(*decoded); !valid) {
            return base::FailWrapf(std::move(valid.error()), "tenant {}",
                                   base::OutsideText(decoded->ID));
        }
        auto t = std::make_shared<const Tenant>(std::move(*decoded));
        tenants_[t->ID] = t;
        for (const std::string& host : *t->Hostnames)
            byHost_[lowerCase(host)] = t;
    }
    if (tenants_.empty()) return base::Failf("no tenant manifests found in {}", tenantDir);
    return Ok();
}

Result<void> TenantRegistry::validateTenant(const Tenant& t) const {
    if (t.ID.empty()) return base::Failf("id is required");
    if (!t.Hostnames || t.Hostnames->empty())
        return base::Failf("at least one hostname is required");
    if (!t.SupportedChains || t.SupportedChains->empty()) {
        return base::Failf("at least one supported chain is required");
    }
    for (const std::string& key : *t.SupportedChains) {
        if (!chains_.contains(key)) {
            return base::Failf("references unknown chain manifest {}", base::QuoteOutside(key));
        }
    }
    return Ok();
}

Result<std::shared_ptr<const Tenant>> TenantRegistry::TenantForHostname(
    std::string_view hostname) const {
    std::string host = lowerCase(hostname.substr(0, hostname.find(':')));
    std::shared_lock lock(mu_);
    auto it = byHost_.find(host);
    if (it == byHost_.end())
        return base::Failf("no tenant for hostname {}", base::QuoteOutside(host));
    return it->second;
}

Result<std::vector<std::shared_ptr<const ChainManifest>>> TenantRegistry::ChainsForTenant(
    const std::string& tenantID) const {
    std::shared_lock lock(mu_);
    auto t = tenants_.find(tenantID);
    if (t == tenants_.end()) return base::Failf("unknown tenant {}", base::QuoteOutside(tenantID));
    std::vector<std::shared_ptr<const ChainManifest>> out;
    if (!t->second->SupportedChains) return out;
    out.reserve(t->second->SupportedChains->size());
    for (const std::string& key : *t->second->SupportedChains) {
        auto c = chains_.find(key);
        if (c == chains_.end()) {
            return base::Failf("tenant {} references missing chain {}", base::OutsideText(tenantID),
                               base::QuoteOutside(key));
        }
        out.push_back(c->second);
    }
    return out;
}

Result<std::vector<TenantAsset>> TenantRegistry::AssetsForTenant(
    const std::string& tenantID) const {
    auto chains = ChainsForTenant(tenantID);
    if (!chains) return base::Fail(std::move(chains.error()));
    std::vector<TenantAsset> out;
    for (const auto& chain : *chains) {
        if (!chain->Assets) continue;
        for (const AssetManifest& a : *chain->Assets) {
            out.push_back(
                TenantAsset{chain->ChainID, chain->Name, a.Ticker, a.Decimals, a.Wrapper.Symbol});
        }
    }
    return out;
}

std::vector<std::shared_ptr<const Tenant>> TenantRegistry::AllTenants() const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<const Tenant>> out;
    out.reserve(tenants_.size());
    for (const auto& [id, t] : tenants_)
        out.push_back(t);
    return out;
}

}  // namespace tenant
