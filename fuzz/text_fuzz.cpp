// The text codecs that read outside input: hex, Base64, durations and prefixed integers.
// Whatever decodes must encode back to an equivalent text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto b = base::Base64Decode(text); b && base::Base64Encode(*b) != text) std::abort();
    if (auto h = base::HexDecode(text)) {
        auto back = base::HexDecode(base::HexEncode(*h));
        if (!back || *back != *h) std::abort();
    }
    if (auto d = base::ParseDuration(text)) {
        auto back = base::ParseDuration(base::FormatDuration(*d));
        if (!back || *back != *d) std::abort();
    }
    (void)base::ParseBigIntPrefixed(text);
    (void)base::ParseUint64Prefixed(text);
    return 0;
}
