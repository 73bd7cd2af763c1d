#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/json_writer.h"
#include "tenant/registry.h"

// The answers' records and their JSON forms, shared by the API's handlers only.
namespace api {

// The body of GET /v1/status.
struct StatusResponse {
    std::string Tenant;
    bool Healthy = true;
    std::string Uptime;  // whole seconds since the API started, as "1h2m3s"
};

struct ErrorResponse {
    std::string Error;
};

struct HealthResponse {
    std::string Status = "ok";
};

// JSON forms of the records, members in their declared order under their manifest keys.
void Encode(JSONWriter& jw, const tenant::Tenant& t);
void Encode(JSONWriter& jw, const tenant::ChainManifest& c);
void Encode(JSONWriter& jw, const tenant::AssetManifest& a);
void Encode(JSONWriter& jw, const tenant::TenantAsset& a);
void Encode(JSONWriter& jw, const StatusResponse& s);
void Encode(JSONWriter& jw, const ErrorResponse& e);
void Encode(JSONWriter& jw, const HealthResponse& h);

template <typename T>
void Encode(JSONWriter& jw, const std::shared_ptr<const T>& p) {
    Encode(jw, *p);
}

// An empty list is written as null, as a list that was never filled.
template <typename T>
void Encode(JSONWriter& jw, const std::vector<T>& items) {
    if (items.empty()) return jw.Null();
    jw.BeginArray();
    for (const T& item : items)
        Encode(jw, item);
    jw.EndArray();
}

void LogEncodeError(const base::Error& err);

// One JSON answer: the body, then one newline.
template <typename T>
void WriteJSON(Response& w, int code, const T& v) {
    w.SetHeader("Content-Type", "application/json");
    w.Status = code;
    w.Body.clear();
    JSONWriter jw(w.Body);
    Encode(jw, v);
    w.Body.push_back('\n');
    w.OnWriteError = LogEncodeError;
}

void WriteError(Response& w, int code, std::string_view msg);

}  // namespace api
