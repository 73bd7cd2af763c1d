#pragma once

#include <string>
#include <vector>

#include "base/error.h"

// plyth-dealer address: the account address of a signing key, read offline, so an operator
// can fund or register the address before the service ever starts.
namespace dealer {

// Parses "-key FILE"; gives FILE.
[[nodiscard]] base::Result<std::string> ParseAddressArgs(const std::vector<std::string>& args);

// The 0x hex address of the private key in path (a hex key file as -signer-key-path and
// -tx-key-path read it). Errors: "dealer: address: load signer key: ..." or "dealer: address:
// invalid private key ..."; none quotes the file.
[[nodiscard]] base::Result<std::string> KeyAddress(const std::string& path);

}  // namespace dealer
