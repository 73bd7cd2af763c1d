#include "tenant/manifest_yaml.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <limits>
#include <set>
#include <string>

#include "base/bigint.h"
#include "base/log.h"
#include "base/numbers.h"

namespace tenant {
namespace {

using base::Ok;
using base::Result;

int lineOf(const YAML::Node& n) {
    return n.Mark().line >= 0 ? n.Mark().line + 1 : 0;
}

std::string describe(const YAML::Node& n) {
    if (n.IsMap()) return "a mapping";
    if (n.IsSequence()) return "a list";
    std::string text = n.Scalar();
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    return base::QuoteOutside(text);
}

base::Error typeError(const YAML::Node& n, const std::string& path, std::string_view want) {
    return base::Errorf("line {}: {}: want {}, got {}", lineOf(n), base::OutsideText(path), want,
                        describe(n));
}

// Plain scalars and explicitly tagged ones may be numbers or booleans; a quoted scalar is text.
bool untypedOr(const YAML::Node& n, std::string_view tag) {
    return n.Tag() == "?" || n.Tag() == tag;
}

Result<void> readText(const YAML::Node& n, const std::string& path, std::string& out) {
    if (n.IsNull()) return Ok();
    if (!n.IsScalar()) return base::Fail(typeError(n, path, "text"));
    out = n.Scalar();
    return Ok();
}

Result<void> readUint(const YAML::Node& n, const std::string& path, std::uint64_t& out) {
    if (n.IsNull()) return Ok();
    constexpr std::string_view kWant = "an unsigned integer";
    if (!n.IsScalar() || !untypedOr(n, "tag:yaml.org,2002:int")) {
        return base::Fail(typeError(n, path, kWant));
    }
    std::string_view text = n.Scalar();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto value = base::ParseUint64Prefixed(text);
    if (!value) return base::Fail(typeError(n, path, kWant));
    out = *value;
    return Ok();
}

Result<void> readInt(const YAML::Node& n, const std::string& path, std::int64_t& out) {
    if (n.IsNull()) return Ok();
    constexpr std::string_view kWant = "a 64-bit integer";
    if (!n.IsScalar() || !untypedOr(n, "tag:yaml.org,2002:int")) {
        return base::Fail(typeError(n, path, kWant));
    }
    auto value = base::ParseBigIntPrefixed(n.Scalar());
    if (!value || *value < std::numeric_limits<std::int64_t>::min() ||
        *value > std::numeric_limits<std::int64_t>::max()) {
        return base::Fail(typeError(n, path, kWant));
    }
    out = static_cast<std::int64_t>(*value);
    return Ok();
}

Result<void> readBool(const YAML::Node& n, const std::string& path, bool& out) {
    if (n.IsNull()) return Ok();
    static const std::set<std::string, std::less<>> kTrue = {
        "true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"};
    static const std::set<std::string, std::less<>> kFalse = {
        "false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"};
    if (n.IsScalar() && untypedOr(n, "tag:yaml.org,2002:bool")) {
        if (kTrue.contains(n.Scalar())) {
            out = true;
            return Ok();
        }
        if (kFalse.contains(n.Scalar())) {
            out = false;
            return Ok();
        }
    }
    return base::Fail(typeError(n, path, "a boolean"));
}

using FieldFn = std::function<Result<void>(
    const std::string& key, const YAML::Node& value, const std::string& path)>;

// Walks a mapping's entries; keys that are not text are ignored, as unknown keys are.
Result<void> readRecord(const YAML::Node& n, const std::string& path, const FieldFn& field) {
    if (n.IsNull()) return Ok();
    if (!n.IsMap()) return base::Fail(typeError(n, path.empty() ? "document" : path, "a mapping"));
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : n) {
        if (!entry.first.IsScalar()) continue;
        const std::string& key = entry.first.Scalar();
        std::string keyPath = path.empty() ? key : path + "." + key;
        if (!seen.insert(key).second) {
            return base::Failf("line {}: {}: key given twice", lineOf(entry.first),
                               base::OutsideText(keyPath));
        }
        if (auto r = field(key, entry.second, keyPath); !r) return r;
    }
    return Ok();
}

template <typename T, typename ReadItem>
Result<void> readList(const YAML::Node& n,
                      const std::string& path,
                      std::optional<std::vector<T>>& out,
                      ReadItem readItem) {
    if (n.IsNull()) {
        out.reset();
        return Ok();
    }
    if (!n.IsSequence()) return base::Fail(typeError(n, path, "a list"));
    std::vector<T> items;
    items.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
        T item{};
        if (auto r = readItem(n[i], fmt::format("{}[{}]", path, i), item); !r) return r;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return Ok();
}

Result<void> readTextMap(const YAML::Node& n,
                         const std::string& path,
                         std::optional<std::map<std::string, std::string>>& out) {
    if (n.IsNull()) {
        out.reset();
        return Ok();
    }
    if (!n.IsMap()) return base::Fail(typeError(n, path, "a mapping"));
    std::map<std::string, std::string> values;
    for (const auto& entry : n) {
        if (!entry.first.IsScalar()) return base::Fail(typeError(entry.first, path, "a text key"));
        const std::string& key = entry.first.Scalar();
        std::string keyPath = path + "." + key;
        if (values.contains(key)) {
            return base::Failf("line {}: {}: key given twice", lineOf(entry.first),
                               base::OutsideText(keyPath));
        }
        std::string value;
        if (auto r = readText(entry.second, keyPath, value); !r) return r;
        values.emplace(key, std::move(value));
    }
    out = std::move(values);
    return Ok();
}

Result<void> readAsset(const YAML::Node& n, const std::string& path, AssetManifest& a) {
    return readRecord(
        n, path,
        [&a](const std::string& key, const YAML::Node& v, const std::string& p) -> Result<void> {
            if (key == "ticker") return readText(v, p, a.Ticker);
            if (key == "decimals") return readInt(v, p, a.Decimals);
            if (key == "recipient_encoding") return readText(v, p, a.RecipientEncoding);
            if (key == "wrapper") {
                return readRecord(v, p,
                                  [&a](const std::string& k, const YAML::Node& w,
                                       const std::string& wp) -> Result<void> {
                                      if (k == "symbol") return readText(w, wp, a.Wrapper.Symbol);
                                      if (k == "contract")
                                          return readText(w, wp, a.Wrapper.Contract);
                                      if (k == "decimals")
                                          return readInt(w, wp, a.Wrapper.Decimals);
                                      return Ok();
                                  });
            }
            return Ok();
        });
}

Result<void> readTextItem(const YAML::Node& n, const std::string& path, std::string& out) {
    return readText(n, path, out);
}

// The first document of text, or the parser's error with its position.
Result<YAML::Node> loadDocument(std::string_view text) {
    try {
        return YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) return base::Failf("{}", e.msg);
        return base::Failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
    } catch (const std::exception& e) {
        return base::Failf("{}", e.what());
    }
}

// Runs a decoder, turning anything yaml-cpp throws while walking the nodes into an error.
template <typename T, typename Decode>
Result<T> decodeWith(std::string_view text, Decode decode) {
    auto doc = loadDocument(text);
    if (!doc) return base::Fail(std::move(doc.error()));
    T out{};
    try {
        if (auto r = decode(*doc, out); !r) return base::Fail(std::move(r.error()));
    } catch (const YAML::Exception& e) {
        return base::Failf("{}", e.msg);
    }
    return out;
}

}  // namespace

Result<ChainManifest> DecodeChainManifest(std::string_view text) {
    return decodeWith<ChainManifest>(text, [](const YAML::Node& doc, ChainManifest& c) {
        return readRecord(doc, "",
                          [&c](const std::string& key, const YAML::Node& v,
                               const std::string& p) -> Result<void> {
                              if (key == "chain_id") return readUint(v, p, c.ChainID);
                              if (key == "name") return readText(v, p, c.Name);
                              if (key == "class") return readText(v, p, c.Class);
                              if (key == "tier") return readText(v, p, c.Tier);
                              if (key == "assets") return readList(v, p, c.Assets, readAsset);
                              if (key == "finality") {
                                  return readRecord(v, p,
                                                    [&c](const std::string& k, const YAML::Node& f,
                                                         const std::string& fp) -> Result<void> {
                                                        if (k == "mode")
                                                            return readText(f, fp, c.Finality.Mode);
                                                        if (k == "confirmations")
                                                            return readInt(
                                                                f, fp, c.Finality.Confirmations);
                                                        return Ok();
                                                    });
                              }
                              return Ok();
                          });
    });
}

Result<Tenant> DecodeTenant(std::string_view text) {
    return decodeWith<Tenant>(text, [](const YAML::Node& doc, Tenant& t) {
        return readRecord(
            doc, "",
            [&t](const std::string& key, const YAML::Node& v,
                 const std::string& p) -> Result<void> {
                if (key == "id") return readText(v, p, t.ID);
                if (key == "name") return readText(v, p, t.Name);
                if (key == "hostnames") return readList(v, p, t.Hostnames, readTextItem);
                if (key == "home_chain_id") return readUint(v, p, t.HomeChainID);
                if (key == "supported_chains")
                    return readList(v, p, t.SupportedChains, readTextItem);
                if (key == "plyther_addresses") return readTextMap(v, p, t.PlytherAddresses);
                if (key == "branding") {
                    return readRecord(v, p,
                                      [&t](const std::string& k, const YAML::Node& b,
                                           const std::string& bp) -> Result<void> {
                                          if (k == "logo_url")
                                              return readText(b, bp, t.Branding.LogoURL);
                                          if (k == "primary_color")
                                              return readText(b, bp, t.Branding.PrimaryColor);
                                          if (k == "theme")
                                              return readText(b, bp, t.Branding.Theme);
                                          return Ok();
                                      });
                }
                if (key == "features") {
                    return readRecord(v, p,
                                      [&t](const std::string& k, const YAML::Node& f,
                                           const std::string& fp) -> Result<void> {
                                          if (k == "swap") return readBool(f, fp, t.Features.Swap);
                                          if (k == "yield")
                                              return readBool(f, fp, t.Features.Yield);
                                          if (k == "perps")
                                              return readBool(f, fp, t.Features.Perps);
                                          return Ok();
                                      });
                }
                return Ok();
            });
    });
}

}  // namespace tenant
