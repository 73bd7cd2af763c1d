#include "config/keys.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "config/keys_internal.h"
#include "net/http_client.h"

namespace config {
namespace {

using base::Result;

// The secret's bytes as text, for the parsers that read text; never for a message.
std::string_view secretText(const base::SecretBytes& secret) {
    return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

Result<void> checkURL(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return base::Failf("out of memory");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK)
        return base::Failf("parse url: {}", base::LowerFirst(curl_url_strerror(rc)));
    return base::Ok();
}

// localhost (and names under it), 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104; an IPv6 host
// comes in brackets.
bool loopbackHost(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// Reads the two text members of the first JSON value of the answer; other members, and
// anything after that value, are ignored. A missing or null member stays empty. Strings are
// copied into secret storage and wiped in the parser's buffer, so the share leaves no copy.
class ShareReader : public nlohmann::json_sax<nlohmann::json> {
public:
    KMSKeyShare Out;
    std::string Err;

    bool null() override { return scalar("null", true); }
    bool boolean(bool) override { return scalar("a boolean", false); }
    bool number_integer(number_integer_t) override { return scalar("a number", false); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number", false); }
    bool number_float(number_float_t, const string_t&) override {
        return scalar("a number", false);
    }
    bool binary(binary_t&) override { return scalar("binary data", false); }

    bool string(string_t& val) override {
        if (depth_ == 0) return fail("cannot decode a string as the key share answer");
        if (depth_ == 1 && target_ != nullptr)
            *target_ = base::SecretBytes::CopyOf(base::AsBytes(val));
        base::SecureZero(val);
        return true;
    }

    bool start_object(std::size_t) override { return open("an object"); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("cannot decode an array as the key share answer");
        return open("an array");
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        target_ = nullptr;
        if (k == "share") target_ = &share_;
        if (k == "group_key") target_ = &groupKey_;
        return true;
    }

    bool parse_error(std::size_t position,
                     const std::string&,
                     const nlohmann::detail::exception&) override {
        // The parser's own text quotes the input, which may be the share.
        if (Err.empty()) Err = fmt::format("invalid JSON at byte {}", position);
        return false;
    }

    std::string_view ShareText() const { return secretText(share_); }
    std::string_view GroupKeyText() const { return secretText(groupKey_); }

private:
    bool fail(std::string text) {
        Err = std::move(text);
        return false;
    }
    bool scalar(const char* kind, bool isNull) {
        if (depth_ == 0) {
            if (isNull) return true;  // a null answer leaves both members empty
            return fail(fmt::format("cannot decode {} as the key share answer", kind));
        }
        if (depth_ == 1 && target_ != nullptr && !isNull) return memberNotText(kind);
        return true;
    }
    bool open(const char* kind) {
        if (depth_ == 1 && target_ != nullptr) return memberNotText(kind);
        ++depth_;
        target_ = nullptr;
        return true;
    }
    bool close() {
        --depth_;
        target_ = nullptr;
        return true;
    }
    bool memberNotText(const char* kind) {
        return fail(fmt::format("member {} is {}, not a string",
                                target_ == &share_ ? "\"share\"" : "\"group_key\"", kind));
    }

    int depth_ = 0;
    base::SecretBytes* target_ = nullptr;  // the member whose value comes next, if ours
    base::SecretBytes share_;
    base::SecretBytes groupKey_;
};

Result<void> decodeAnswer(const std::string& body, ShareReader& reader) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return base::Failf("empty body");
    }
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                       nlohmann::json::input_format_t::json, /*strict=*/false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return base::Failf("{}", reader.Err.empty() ? "invalid JSON" : reader.Err);
    return base::Ok();
}

}  // namespace

std::string KMSHostInClear(const std::string& endpoint) {
    CURLU* u = curl_url();
    if (u == nullptr) return "";
    std::string scheme, host;
    char* part = nullptr;
    if (curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        scheme = part;
        curl_free(part);
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    if (scheme != "http" || host.empty() || loopbackHost(host)) return "";
    return host;
}

Result<base::SecretBytes> LoadSignerKey(const std::string& path) {
    auto content = base::ReadSecretFile(path, kMaxKeyFileBytes);
    if (!content) return base::FailWrap(std::move(content.error()), "load signer key");
    std::string_view text = secretText(*content);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
    auto decoded = base::HexDecode(text);
    if (!decoded) return base::FailWrap(std::move(decoded.error()), "load signer key: invalid hex");
    auto key = base::SecretBytes::Take(*decoded);
    if (key.size() != 32)
        return base::Failf("load signer key: expected 32 bytes, got {}", key.size());
    return key;
}

Result<KMSKeyShare> LoadKeyShareFromKMS(const std::string& endpoint,
                                        const std::string& keyPath,
                                        std::size_t maxResponseBytes) {
    return LoadKeyShareFromKMSWithToken(endpoint, keyPath, kKMSTokenPath, maxResponseBytes);
}

Result<KMSKeyShare> LoadKeyShareFromKMSWithToken(const std::string& endpoint,
                                                 const std::string& keyPath,
                                                 const std::string& tokenPath,
                                                 std::size_t maxResponseBytes) {
    net::HttpRequest req;
    req.Method = "GET";
    req.URL = endpoint + "/v1/secrets/" + keyPath;
    if (auto valid = checkURL(req.URL); !valid) {
        return base::FailWrap(std::move(valid.error()), "kms request");
    }

    auto token = base::ReadSecretFile(tokenPath, kMaxKeyFileBytes);
    if (!token) return base::FailWrap(std::move(token.error()), "kms auth token");
    // Built in place: moving a short string would copy it and leave the original unzeroed.
    req.Headers.push_back({"Authorization", std::string()});
    std::string& header = req.Headers.back().Value;
    header.reserve(7 + token->size());
    header.append("Bearer ").append(secretText(*token));
    // The header and the answer are the HTTP client's plain text, wiped on every way out.
    base::WipeOnExit wipeHeader(header);

    // A client for this one call; the fetch runs during start-up, before any signal handling,
    // so only its time limit bounds it.
    const net::HttpClient client(std::chrono::seconds(10), nullptr, maxResponseBytes);
    auto resp = client.Do(base::Context::Background(), req);
    if (!resp) return base::FailWrap(std::move(resp.error()), "kms fetch");
    base::WipeOnExit wipeBody(resp->Body);
    if (resp->Status != 200) return base::Failf("kms: status {}", resp->Status);

    ShareReader reader;
    if (auto decoded = decodeAnswer(resp->Body, reader); !decoded) {
        return base::FailWrap(std::move(decoded.error()), "kms decode");
    }
    KMSKeyShare out;
    auto share = base::HexDecode(reader.ShareText());
    if (!share) return base::FailWrap(std::move(share.error()), "kms share hex");
    out.Share = base::SecretBytes::Take(*share);
    auto groupKey = base::HexDecode(reader.GroupKeyText());
    if (!groupKey) return base::FailWrap(std::move(groupKey.error()), "kms group key hex");
    out.GroupKey = std::move(*groupKey);
    return out;
}

}  // namespace config
