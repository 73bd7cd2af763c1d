#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "plugins/plugin.h"
#include "plugins/ton.h"

// The TON plugin's parts below its public face, shared with its tests and fuzz targets.
namespace plugins {

// "DEP1", the first four bytes of a deposit payload read big-endian.
inline constexpr std::uint32_t kTONDepositTag = 0x44455031;
// A deposit payload is at least this long; the amount needs kTONAmountPayloadSize.
inline constexpr std::size_t kTONDepositMinSize = 54;
inline constexpr std::size_t kTONAmountPayloadSize = 60;

struct TonMessage {
    std::string MsgType;
    std::string Body;  // standard Base64
};

struct TonTransaction {
    std::uint64_t LT = 0;
    std::string Hash;
    std::vector<TonMessage> OutMsgs;
};

// The length of a full "getTransactions" answer: the limit every request asks for.
inline constexpr std::size_t kTONTransactionPage = 100;

// Where the next page of transactions starts: the oldest transaction of the page before.
struct TonCursor {
    std::uint64_t LT = 0;
    std::string Hash;
};

struct TonStackEntry {
    std::string Type;  // not used
    std::string Value;
};

struct TonGetMethodResult {
    std::vector<TonStackEntry> Stack;
};

// The deposit payload inside a message body: after the bag-of-cells header when the body
// starts with the bag-of-cells magic, else the whole body. std::nullopt for a body too short
// to hold one. The view points into body.
std::optional<base::ByteView> FindCellData(base::ByteView body);

// The deposit carried by an outgoing message body, or std::nullopt for a body that holds no
// deposit payload (bad Base64, no "DEP1" tag, fewer than 54 bytes).
std::optional<DepositEvent> ParseDepositFromBOC(std::string_view bodyB64,
                                                std::uint64_t lt,
                                                const std::string& txHash);

}  // namespace plugins
