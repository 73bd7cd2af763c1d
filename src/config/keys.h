#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "config/key_file.h"
#include "net/http_client.h"

namespace config {

// Where the key-management bearer token is mounted unless -kms-token-path says otherwise.
inline constexpr const char* kKMSTokenPath = "/var/run/secrets/mereth/kms-token";

// The key-management service could not be reached, or answered that it cannot serve now
// (5xx, 408, 429): worth asking again. Every other failure stays as it is when asked again.
extern const base::Error ErrKMSUnavailable;

// This node's threshold key share and the group public key, as the key-management service
// hands them out. The share wipes itself.
struct KMSKeyShare {
    base::SecretBytes Share;
    base::Bytes GroupKey;
};

// Fetches the key share with GET endpoint + "/v1/secrets/" + keyPath (joined as plain text),
// authenticated by the bearer token from tokenPath (a regular file of at most
// kMaxKeyFileBytes, holding no line feed or other control character), through a client of
// its own with a 10 s limit that no cancellation interrupts. No retry. Errors begin
// "kms <URL>, secret path <quoted keyPath>: " (the URL without any password) and go on with
// "kms request: ", "kms auth token: ", "kms fetch: ", "kms: status N", "kms decode: ",
// "kms share hex: " or "kms group key hex: "; none carries the token or the share. Those
// worth asking again are ErrKMSUnavailable.
// The answer may hold at most maxResponseBytes.
[[nodiscard]] base::Result<KMSKeyShare> LoadKeyShareFromKMS(
    const std::string& endpoint,
    const std::string& keyPath,
    const std::string& tokenPath = kKMSTokenPath,
    std::size_t maxResponseBytes = net::kDefaultMaxResponseBytes);

// The host of an endpoint that is plain http:// to anything but a loopback address (localhost,
// 127.0.0.0/8, ::1), over which the bearer token and the share would cross the network in
// clear; empty for https, for loopback and for a URL that does not parse (its fetch fails).
std::string KMSHostInClear(const std::string& endpoint);

}  // namespace config
