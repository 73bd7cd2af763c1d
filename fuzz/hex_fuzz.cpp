// OP_NET hex text: whatever decodes has one byte per pair of digits and encodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/bytes.h"
#include "plugins/opnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto b = plugins::HexToBytes(text);
    if (!b) return 0;
    std::string_view digits = text.starts_with("0x") ? text.substr(2) : text;
    if (b->size() != (digits.size() + 1) / 2) std::abort();
    auto back = plugins::HexToBytes("0x" + base::HexEncode(*b));
    if (!back || *back != *b) std::abort();
    return 0;
}
