#include "api/api.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "api/server.h"
#include "client.h"
#include "support/temp_dir.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAcmeYAML = R"(id: acme
name: "Acme & <Co>\u2028"
hostnames: [Bridge.Acme.io, acme.local]
home_chain_id: 18446744073709551615
supported_chains: [opnet, ethereum]
plyther_addresses: {vorn: "0x01", alt: "0x02"}
branding: {logo_url: "https://acme.io/logo.png?a=1&b=2", primary_color: "#ff0000", theme: dark}
features: {swap: true, perps: true}
)";
constexpr const char* kBetaYAML = "id: beta\nhostnames: [beta.example]\nsupported_chains: [bare]\n";
constexpr const char* kOpnetYAML = R"(chain_id: 4200
name: OP_NET
class: utxo
tier: "1"
finality: {mode: blocks, confirmations: 6}
assets:
  - {ticker: BTC, decimals: 8, recipient_encoding: evm, wrapper: {symbol: pBTC, contract: "0xaa", decimals: 18}}
)";
constexpr const char* kEthereumYAML =
    "chain_id: 1\nname: Ethereum\nassets:\n  - {ticker: ETH, decimals: 18, wrapper: {symbol: "
    "pETH}}\n";
constexpr const char* kBareYAML = "chain_id: 7\nname: Bare\nassets: []\n";

constexpr const char* kAcmeConfig =
    R"({"id":"acme","name":"Acme \u0026 \u003cCo\u003e\u2028","hostnames":["Bridge.Acme.io","acme.local"],)"
    R"("home_chain_id":18446744073709551615,"supported_chains":["opnet","ethereum"],)"
    R"("plyther_addresses":{"alt":"0x02","vorn":"0x01"},)"
    R"("branding":{"logo_url":"https://acme.io/logo.png?a=1\u0026b=2","primary_color":"#ff0000","theme":"dark"},)"
    R"("features":{"swap":true,"yield":false,"perps":true}})"
    "\n";
constexpr const char* kBetaConfig =
    R"({"id":"beta","name":"","hostnames":["beta.example"],"home_chain_id":0,"supported_chains":["bare"],)"
    R"("plyther_addresses":null,"branding":{"logo_url":"","primary_color":"","theme":""},)"
    R"("features":{"swap":false,"yield":false,"perps":false}})"
    "\n";
constexpr const char* kGammaConfig =
    R"({"id":"gamma","name":"","hostnames":["gamma.example"],"home_chain_id":0,"supported_chains":["bare"],)"
    R"("plyther_addresses":{},"branding":{"logo_url":"","primary_color":"","theme":""},)"
    R"("features":{"swap":false,"yield":false,"perps":false}})"
    "\n";
constexpr const char* kAcmeChains =
    R"([{"chain_id":4200,"name":"OP_NET","class":"utxo","tier":"1","assets":[{"ticker":"BTC","decimals":8,)"
    R"("recipient_encoding":"evm","wrapper":{"symbol":"pBTC","contract":"0xaa","decimals":18}}],)"
    R"("finality":{"mode":"blocks","confirmations":6}},)"
    R"({"chain_id":1,"name":"Ethereum","class":"","tier":"","assets":[{"ticker":"ETH","decimals":18,)"
    R"("recipient_encoding":"","wrapper":{"symbol":"pETH","contract":"","decimals":0}}],)"
    R"("finality":{"mode":"","confirmations":0}}])"
    "\n";
constexpr const char* kBetaChains =
    R"([{"chain_id":7,"name":"Bare","class":"","tier":"","assets":[],"finality":{"mode":"","confirmations":0}}])"
    "\n";
constexpr const char* kAcmeAssets =
    R"([{"chain_id":4200,"chain_name":"OP_NET","ticker":"BTC","decimals":8,"wrapper":"pBTC"},)"
    R"({"chain_id":1,"chain_name":"Ethereum","ticker":"ETH","decimals":18,"wrapper":"pETH"}])"
    "\n";
constexpr const char* kUnknownTenant = "{\"error\":\"unknown tenant\"}\n";
constexpr const char* kJSON = "Content-Type: application/json";
constexpr const char* kText =
    "Content-Type: text/plain; charset=utf-8|X-Content-Type-Options: nosniff";

std::atomic<std::int64_t> fakeElapsedMs{0};
const auto kFakeStart = std::chrono::steady_clock::now();
std::chrono::steady_clock::time_point fakeNow() {
    return kFakeStart + std::chrono::milliseconds(fakeElapsedMs.load());
}

// The API over fixture manifests behind a running server on a loopback port.
class APIServer : public ::testing::Test {
protected:
    void SetUp() override {
        root_.Write("chains/opnet.yaml", kOpnetYAML);
        root_.Write("chains/ethereum.yaml", kEthereumYAML);
        root_.Write("chains/bare.yaml", kBareYAML);
        root_.Write("tenants/acme.yaml", kAcmeYAML);
        root_.Write("tenants/beta.yaml", kBetaYAML);
        root_.Write("tenants/gamma.yaml",
                    "id: gamma\nhostnames: [gamma.example]\nsupported_chains: [bare]\n"
                    "plyther_addresses: {}\nbranding: ~\n");
        auto reg = tenant::NewTenantRegistry(root_.Path("chains"));
        ASSERT_TRUE(reg->Load(root_.Path("tenants")));
        fakeElapsedMs = 0;
        api_ = NewAPI(reg, fakeNow);
        server_ = std::make_unique<Server>(
            "127.0.0.1:0", [api = api_](Response& w, const Request& r) { api->ServeHTTP(w, r); });
        ASSERT_TRUE(server_->Listen());
        serving_ = std::thread([this] { served_ = server_->Serve(); });
    }
    void TearDown() override {
        EXPECT_TRUE(server_->Shutdown(5s));
        serving_.join();
        ASSERT_FALSE(served_);
        EXPECT_TRUE(served_.error().Is(ErrServerClosed));
    }
    std::string roundTrip(const std::string& request, bool head = false) {
        apitest::Conn c(server_->Port());
        EXPECT_TRUE(c.Connected());
        EXPECT_TRUE(c.Send(request));
        return c.ReadResponse(head);
    }

    support::TempDir root_{"plyth-api"};
    std::shared_ptr<API> api_;
    std::unique_ptr<Server> server_;
    std::thread serving_;
    base::Result<void> served_;
};

std::string get(const std::string& path, const std::string& host) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Checks one raw answer: status line, the headers besides Date and Content-Length ('|'
// separated, in any order), a Date in HTTP form, Content-Length matching the body, the body.
void expectResponse(const std::string& raw,
                    const std::string& statusLine,
                    const std::string& headers,
                    const std::string& body,
                    bool head = false) {
    apitest::Parsed p = apitest::Parse(raw);
    EXPECT_EQ(p.StatusLine, statusLine);
    std::multiset<std::string> got, want;
    for (const auto& [name, value] : p.Headers) {
        if (name == "Date") {
            EXPECT_TRUE(std::regex_match(
                value, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
                << value;
        } else if (name == "Content-Length") {
            EXPECT_EQ(value, std::to_string(body.size()));
        } else {
            got.insert(name + ": " + value);
        }
    }
    EXPECT_EQ(p.Headers.count("Date"), 1u);
    EXPECT_EQ(p.Headers.count("Content-Length"), 1u);
    for (std::size_t at = 0; at < headers.size();) {
        std::size_t bar = headers.find('|', at);
        want.insert(headers.substr(at, bar == std::string::npos ? bar : bar - at));
        at = bar == std::string::npos ? headers.size() : bar + 1;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.Body, head ? "" : body);
}

TEST_F(APIServer, AnswersEveryRouteExactly) {
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
        const char* headers;
        const char* body;
    };
    // clang-format off
    const Case cases[] = {
        {"config, host in capitals with a port", get("/v1/config", "BRIDGE.ACME.IO:8090"),
         "HTTP/1.1 200 OK", kJSON, kAcmeConfig},
        {"config with absent lists and maps", get("/v1/config", "beta.example"),
         "HTTP/1.1 200 OK", kJSON, kBetaConfig},
        {"config with an empty map", get("/v1/config", "gamma.example"),
         "HTTP/1.1 200 OK", kJSON, kGammaConfig},
        {"config for an unknown host", get("/v1/config", "unknown.example"),
         "HTTP/1.1 404 Not Found", kJSON, kUnknownTenant},
        {"config without a host", "GET /v1/config HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not Found", "Content-Type: application/json|Connection: close", kUnknownTenant},
        {"config by an absolute target", "GET http://acme.local/v1/config HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK", kJSON, kAcmeConfig},
        {"config under an escaped path", get("/v1/%63onfig", "acme.local"),
         "HTTP/1.1 200 OK", kJSON, kAcmeConfig},
        {"chains in supported_chains order", get("/v1/chains", "acme.local"),
         "HTTP/1.1 200 OK", kJSON, kAcmeChains},
        {"chains with an empty asset list", get("/v1/chains", "beta.example"),
         "HTTP/1.1 200 OK", kJSON, kBetaChains},
        {"chains for an unknown host", get("/v1/chains", "nobody"),
         "HTTP/1.1 404 Not Found", kJSON, kUnknownTenant},
        {"assets chain by chain", get("/v1/assets", "acme.local"),
         "HTTP/1.1 200 OK", kJSON, kAcmeAssets},
        {"assets when no chain has any", get("/v1/assets", "beta.example"),
         "HTTP/1.1 200 OK", kJSON, "null\n"},
        {"assets for an unknown host", get("/v1/assets", ""),
         "HTTP/1.1 404 Not Found", kJSON, kUnknownTenant},
        {"status", get("/v1/status", "acme.local:443"),
         "HTTP/1.1 200 OK", kJSON, "{\"tenant\":\"acme\",\"healthy\":true,\"uptime\":\"0s\"}\n"},
        {"status for an unknown host", get("/v1/status", "nobody"),
         "HTTP/1.1 404 Not Found", kJSON, kUnknownTenant},
        {"health for an unknown host", get("/health", "nobody"),
         "HTTP/1.1 200 OK", kJSON, "{\"status\":\"ok\"}\n"},
        {"health for a tenant", get("/health", "acme.local"),
         "HTTP/1.1 200 OK", kJSON, "{\"status\":\"ok\"}\n"},
        {"another method on a route", "POST /v1/config HTTP/1.1\r\nHost: acme.local\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD|Content-Type: text/plain; charset=utf-8|X-Content-Type-Options: nosniff",
         "Method Not Allowed\n"},
        {"delete of health", "DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD|Content-Type: text/plain; charset=utf-8|X-Content-Type-Options: nosniff",
         "Method Not Allowed\n"},
        {"a trailing slash is another path", get("/v1/config/", "acme.local"),
         "HTTP/1.1 404 Not Found", kText, "404 page not found\n"},
        {"an unknown path", get("/v1/unknown", "acme.local"),
         "HTTP/1.1 404 Not Found", kText, "404 page not found\n"},
        {"the root", get("/", "acme.local"),
         "HTTP/1.1 404 Not Found", kText, "404 page not found\n"},
        {"a prefix of a route", get("/v1", "acme.local"),
         "HTTP/1.1 404 Not Found", kText, "404 page not found\n"},
        {"doubled slashes, query kept", get("/v1//config?x=1", "acme.local"),
         "HTTP/1.1 301 Moved Permanently", "Location: /v1/config?x=1|Content-Type: text/html; charset=utf-8",
         "<a href=\"/v1/config?x=1\">Moved Permanently</a>.\n\n"},
        {"a dot segment", get("/v1/./status", "acme.local"),
         "HTTP/1.1 301 Moved Permanently", "Location: /v1/status|Content-Type: text/html; charset=utf-8",
         "<a href=\"/v1/status\">Moved Permanently</a>.\n\n"},
        {"a dot-dot segment", "POST /v1/x/../assets HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently", "Location: /v1/assets", ""},
        {"a leading doubled slash", get("//health", "acme.local"),
         "HTTP/1.1 301 Moved Permanently", "Location: /health|Content-Type: text/html; charset=utf-8",
         "<a href=\"/health\">Moved Permanently</a>.\n\n"},
        {"a malformed escape", get("/v1/config%zz", "acme.local"),
         "HTTP/1.1 400 Bad Request", kText, "400 Bad Request\n"},
        {"an escape cut short", get("/v1/config%6", "acme.local"),
         "HTTP/1.1 400 Bad Request", kText, "400 Bad Request\n"},
        {"HTTP/1.1 without a host", "GET /health HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "Content-Type: text/plain; charset=utf-8|Connection: close", "400 Bad Request\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectResponse(roundTrip(c.request), c.statusLine, c.headers, c.body);
    }
}

TEST_F(APIServer, AnswersHeadLikeGetWithoutBody) {
    struct Case {
        const char* path;
        const char* host;
        const char* statusLine;
        const char* headers;
        const char* body;  // what GET sends, whose length HEAD announces
    };
    // clang-format off
    const Case cases[] = {
        {"/v1/config", "acme.local",   "HTTP/1.1 200 OK",        kJSON, kAcmeConfig},
        {"/v1/assets", "beta.example", "HTTP/1.1 200 OK",        kJSON, "null\n"},
        {"/v1/config", "nobody",       "HTTP/1.1 404 Not Found", kJSON, kUnknownTenant},
        {"/nowhere",   "acme.local",   "HTTP/1.1 404 Not Found", kText, "404 page not found\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string request =
            std::string("HEAD ") + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n";
        apitest::Conn conn(server_->Port());
        ASSERT_TRUE(conn.Send(request + get("/health", "x")));
        expectResponse(conn.ReadResponse(true), c.statusLine, c.headers, c.body, true);
        // The next answer on the connection starts right after the head: no body was sent.
        expectResponse(conn.ReadResponse(), "HTTP/1.1 200 OK", kJSON, "{\"status\":\"ok\"}\n");
    }
}

TEST_F(APIServer, CountsUptimeInWholeSeconds) {
    struct Case {
        std::int64_t elapsedMs;
        const char* uptime;
    };
    // clang-format off
    const Case cases[] = {
        {0, "0s"}, {999, "0s"}, {1500, "1s"}, {59'999, "59s"}, {60'000, "1m0s"},
        {3'723'400, "1h2m3s"}, {93'601'000, "26h0m1s"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uptime);
        fakeElapsedMs = c.elapsedMs;
        expectResponse(roundTrip(get("/v1/status", "beta.example")), "HTTP/1.1 200 OK", kJSON,
                       std::string("{\"tenant\":\"beta\",\"healthy\":true,\"uptime\":\"") +
                           c.uptime + "\"}\n");
    }
}

size_t appendBody(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

TEST_F(APIServer, ServesAnHTTPClientOnOneConnection) {
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/v1/config";
    curl_slist* headers = curl_slist_append(nullptr, "Host: Bridge.Acme.IO");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        body.clear();
        ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
        long status = 0, connects = -1;
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
        EXPECT_EQ(status, 200);
        EXPECT_STREQ(type, "application/json");
        EXPECT_EQ(body, kAcmeConfig);
        EXPECT_EQ(connects, round == 0 ? 1 : 0);  // the second request reuses the connection
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

}  // namespace
}  // namespace api
