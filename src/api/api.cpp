#include "api/api.h"

#include "api/api_internal.h"
#include "base/duration.h"
#include "base/log.h"

namespace api {
namespace {

void writeTextList(JSONWriter& jw, const std::optional<std::vector<std::string>>& list) {
    if (!list) return jw.Null();
    jw.BeginArray();
    for (const std::string& s : *list)
        jw.String(s);
    jw.EndArray();
}

}  // namespace

API::API(std::shared_ptr<const tenant::TenantRegistry> registry, Clock now)
    : registry_(std::move(registry)), now_(std::move(now)), startTime_(now_()) {
    mux_.Handle("GET /v1/config", [this](Response& w, const Request& r) { handleConfig(w, r); });
    mux_.Handle("GET /v1/chains", [this](Response& w, const Request& r) { handleChains(w, r); });
    mux_.Handle("GET /v1/assets", [this](Response& w, const Request& r) { handleAssets(w, r); });
    mux_.Handle("GET /v1/status", [this](Response& w, const Request& r) { handleStatus(w, r); });
    mux_.Handle("GET /health", [this](Response& w, const Request& r) { handleHealth(w, r); });
}

std::shared_ptr<API> NewAPI(std::shared_ptr<const tenant::TenantRegistry> registry,
                            API::Clock now) {
    return std::make_shared<API>(std::move(registry), std::move(now));
}

void API::handleConfig(Response& w, const Request& r) const {
    auto t = registry_->TenantForHostname(r.Host);
    if (!t) return WriteError(w, 404, "unknown tenant");
    WriteJSON(w, 200, **t);
}

void API::handleChains(Response& w, const Request& r) const {
    auto t = registry_->TenantForHostname(r.Host);
    if (!t) return WriteError(w, 404, "unknown tenant");
    auto chains = registry_->ChainsForTenant((*t)->ID);
    if (!chains) {
        WriteError(w, 500, "chain resolution failed");
        base::Logf("api: chains error tenant={}: {}", base::OutsideText((*t)->ID), chains.error());
        return;
    }
    WriteJSON(w, 200, *chains);
}

void API::handleAssets(Response& w, const Request& r) const {
    auto t = registry_->TenantForHostname(r.Host);
    if (!t) return WriteError(w, 404, "unknown tenant");
    auto assets = registry_->AssetsForTenant((*t)->ID);
    if (!assets) {
        WriteError(w, 500, "asset resolution failed");
        base::Logf("api: assets error tenant={}: {}", base::OutsideText((*t)->ID), assets.error());
        return;
    }
    WriteJSON(w, 200, *assets);
}

void API::handleStatus(Response& w, const Request& r) const {
    auto t = registry_->TenantForHostname(r.Host);
    if (!t) return WriteError(w, 404, "unknown tenant");
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now_() - startTime_);
    WriteJSON(w, 200, StatusResponse{(*t)->ID, true, base::FormatDuration(uptime)});
}

void API::handleHealth(Response& w, const Request&) const {
    WriteJSON(w, 200, HealthResponse{});
}

void Encode(JSONWriter& jw, const tenant::Tenant& t) {
    jw.BeginObject();
    jw.Key("id");
    jw.String(t.ID);
    jw.Key("name");
    jw.String(t.Name);
    jw.Key("hostnames");
    writeTextList(jw, t.Hostnames);
    jw.Key("home_chain_id");
    jw.Uint(t.HomeChainID);
    jw.Key("supported_chains");
    writeTextList(jw, t.SupportedChains);
    jw.Key("plyther_addresses");
    if (t.PlytherAddresses) {
        jw.BeginObject();
        for (const auto& [k, v] : *t.PlytherAddresses) {  // std::map: sorted by key bytes
            jw.Key(k);
            jw.String(v);
        }
        jw.EndObject();
    } else {
        jw.Null();
    }
    jw.Key("branding");
    jw.BeginObject();
    jw.Key("logo_url");
    jw.String(t.Branding.LogoURL);
    jw.Key("primary_color");
    jw.String(t.Branding.PrimaryColor);
    jw.Key("theme");
    jw.String(t.Branding.Theme);
    jw.EndObject();
    jw.Key("features");
    jw.BeginObject();
    jw.Key("swap");
    jw.Bool(t.Features.Swap);
    jw.Key("yield");
    jw.Bool(t.Features.Yield);
    jw.Key("perps");
    jw.Bool(t.Features.Perps);
    jw.EndObject();
    jw.EndObject();
}

void Encode(JSONWriter& jw, const tenant::AssetManifest& a) {
    jw.BeginObject();
    jw.Key("ticker");
    jw.String(a.Ticker);
    jw.Key("decimals");
    jw.Int(a.Decimals);
    jw.Key("recipient_encoding");
    jw.String(a.RecipientEncoding);
    jw.Key("wrapper");
    jw.BeginObject();
    jw.Key("symbol");
    jw.String(a.Wrapper.Symbol);
    jw.Key("contract");
    jw.String(a.Wrapper.Contract);
    jw.Key("decimals");
    jw.Int(a.Wrapper.Decimals);
    jw.EndObject();
    jw.EndObject();
}

void Encode(JSONWriter& jw, const tenant::ChainManifest& c) {
    jw.BeginObject();
    jw.Key("chain_id");
    jw.Uint(c.ChainID);
    jw.Key("name");
    jw.String(c.Name);
    jw.Key("class");
    jw.String(c.Class);
    jw.Key("tier");
    jw.String(c.Tier);
    jw.Key("assets");
    if (c.Assets) {
        jw.BeginArray();
        for (const tenant::AssetManifest& a : *c.Assets)
            Encode(jw, a);
        jw.EndArray();
    } else {
        jw.Null();
    }
    jw.Key("finality");
    jw.BeginObject();
    jw.Key("mode");
    jw.String(c.Finality.Mode);
    jw.Key("confirmations");
    jw.Int(c.Finality.Confirmations);
    jw.EndObject();
    jw.EndObject();
}

void Encode(JSONWriter& jw, const tenant::TenantAsset& a) {
    jw.BeginObject();
    jw.Key("chain_id");
    jw.Uint(a.ChainID);
    jw.Key("chain_name");
    jw.String(a.ChainName);
    jw.Key("ticker");
    jw.String(a.Ticker);
    jw.Key("decimals");
    jw.Int(a.Decimals);
    jw.Key("wrapper");
    jw.String(a.Wrapper);
    jw.EndObject();
}

void Encode(JSONWriter& jw, const StatusResponse& s) {
    jw.BeginObject();
    jw.Key("tenant");
    jw.String(s.Tenant);
    jw.Key("healthy");
    jw.Bool(s.Healthy);
    jw.Key("uptime");
    jw.String(s.Uptime);
    jw.EndObject();
}

void Encode(JSONWriter& jw, const ErrorResponse& e) {
    jw.BeginObject();
    jw.Key("error");
    jw.String(e.Error);
    jw.EndObject();
}

void Encode(JSONWriter& jw, const HealthResponse& h) {
    jw.BeginObject();
    jw.Key("status");
    jw.String(h.Status);
    jw.EndObject();
}

void LogEncodeError(const base::Error& err) {
    base::Logf("api: json encode error: {}", err);
}

void WriteError(Response& w, int code, std::string_view msg) {
    WriteJSON(w, code, ErrorResponse{std::string(msg)});
}

}  // namespace api
