// The log lines of one Solana transaction, one per line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/solana.h"
#include "plugins/solana_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(static_cast<char>(data[i]));
        }
    }
    auto e = plugins::ParseLockEventFromLogs(lines, 7, "sig");
    if (e && (e->BlockHeight != 7 || e->TxID != "sig" || !e->Amount)) std::abort();
    return 0;
}
