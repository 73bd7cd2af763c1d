// The text codecs that read outside input: hex, Base64, durations and prefixed integers, and
// the escaping of outside texts for log lines. Whatever decodes must encode back to an
// equivalent text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/duration.h"
#include "base/log.h"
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
    // A quantity that reads fits the length rule and 256 bits give or take a digit, and reads
    // the same without the rule.
    if (auto n = base::ParseBigIntPrefixed(text)) {
        if (!base::FitsQuantityText(text) || boost::multiprecision::msb(abs(*n) + 1) > 260)
            std::abort();
        auto any = base::ParseBigIntPrefixed(text, base::TextLength::kAnyLength);
        if (!any || *any != *n) std::abort();
    } else if (!base::FitsQuantityText(text) && !n.error().Is(base::ErrRange)) {
        std::abort();
    }
    (void)base::ParseUint64Prefixed(text);
    // An outside text comes back without a control character and cut to its limit, or
    // unchanged when it has neither.
    const std::string shown = base::OutsideText(text);
    for (unsigned char c : shown) {
        if (c < 0x20 || c == 0x7f) std::abort();
    }
    if (shown.size() > base::kOutsideTextLimit + 32) std::abort();
    const bool plain = text.size() <= base::kOutsideTextLimit &&
                       std::all_of(text.begin(), text.end(),
                                   [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    if (plain && shown != text) std::abort();
    return 0;
}
