#include "config/key_file.h"

#include <string_view>

#include "base/bytes.h"
#include "base/file.h"

namespace config {

base::Result<base::SecretBytes> LoadSignerKey(const std::string& path) {
    auto content = base::ReadSecretFile(path, kMaxKeyFileBytes);
    if (!content) return base::FailWrap(std::move(content.error()), "load signer key");
    std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
    auto decoded = base::HexDecode(text);
    if (!decoded) return base::FailWrap(std::move(decoded.error()), "load signer key: invalid hex");
    auto key = base::SecretBytes::Take(*decoded);
    if (key.size() != 32)
        return base::Failf("load signer key: expected 32 bytes, got {}", key.size());
    return key;
}

}  // namespace config
