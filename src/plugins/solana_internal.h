#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin.h"
#include "plugins/solana.h"

// The Solana plugin's parts below its public face, shared with its tests and fuzz targets.
namespace plugins {

// The SPL Token program, owner of the token accounts whose balances make up the backing.
inline constexpr std::string_view kSPLTokenProgramID =
    "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";

// First eight bytes of a lock event, read little-endian.
inline constexpr std::uint64_t kSolanaLockEventTag = 0x093E48396F2BC465;
// A lock event is at least this long; later bytes are ignored.
inline constexpr std::size_t kSolanaLockEventSize = 152;

// The length of a full "getSignaturesForAddress" answer: the node's default limit, which the
// plugin never overrides.
inline constexpr std::size_t kSolanaSignaturePage = 1000;

// One entry of the "getSignaturesForAddress" result.
struct SolanaSignature {
    std::string Signature;
    std::uint64_t Slot = 0;
};

// The "getTransaction" result; a null result is a transaction without log lines.
struct SolanaTx {
    struct TxMeta {
        std::vector<std::string> LogMessages;
    };
    TxMeta Meta;
};

// The account inside the "getAccountInfo" result.
struct SolanaAccountInfo {
    std::vector<std::string> Data;
};

// The first lock event among the log lines: a "Program data: " marker anywhere in a line,
// followed by standard Base64 of at least 152 bytes that begin with the event tag. Lines that
// do not qualify are passed over; at most one event per transaction.
std::optional<DepositEvent> ParseLockEventFromLogs(const std::vector<std::string>& logs,
                                                   std::uint64_t slot,
                                                   const std::string& txSig);

}  // namespace plugins
