#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace support {

// A widely published development key and its account address: the fixed key of the tests and
// benchmarks, never the key of a real deployment.
inline constexpr std::string_view kTestKeyHex =
    "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr std::string_view kTestKeyAddressHex = "2c7536e3605d9c16a7a3d7b1898e529396a65c23";

// The key as a key file holds it: "0x", the hex digits and a line feed.
inline std::string TestKeyFile() {
    return "0x" + std::string(kTestKeyHex) + "\n";
}

// The key's 32 bytes.
inline base::Bytes TestKey() {
    return base::HexDecode(kTestKeyHex).value();
}

// The recipient 01 02 ... 14 of the worked deposit example.
inline base::Address CountingRecipient() {
    base::Address a;
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<std::uint8_t>(i + 1);
    return a;
}

}  // namespace support
