// A chain or tenant manifest file's text, read as both kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tenant/manifest_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tenant::DecodeChainManifest(text);
    (void)tenant::DecodeTenant(text);
    return 0;
}
