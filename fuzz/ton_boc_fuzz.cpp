// A TON message body: as raw cell bytes, and as the Base64 text the API carries (the input
// itself and its encoding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "plugins/ton.h"
#include "plugins/ton_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    base::ByteView body(data, size);
    if (auto cell = plugins::FindCellData(body)) {
        if (cell->data() < data || cell->data() + cell->size() > data + size) std::abort();
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)plugins::ParseDepositFromBOC(text, 1, "h");
    auto e = plugins::ParseDepositFromBOC(base::Base64Encode(body), 9, "h");
    if (e && (e->BlockHeight != 9 || e->TxID != "h" || !e->Amount)) std::abort();
    return 0;
}
