#include "dealer/address_tool.h"

#include "base/bytes.h"
#include "config/key_file.h"
#include "crypto/crypto.h"

namespace dealer {

base::Result<std::string> ParseAddressArgs(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "-key" && args[0] != "--key")) {
        return base::Failf("dealer: address: give -key FILE and nothing else");
    }
    return args[1];
}

base::Result<std::string> KeyAddress(const std::string& path) {
    auto bytes = config::LoadSignerKey(path);
    if (!bytes) return base::FailWrap(std::move(bytes.error()), "dealer: address");
    auto key = crypto::ToECDSA(bytes->View());
    if (!key) return base::FailWrap(std::move(key.error()), "dealer: address");
    const base::Address a = crypto::PubkeyToAddress(key->Public);
    return "0x" + base::HexEncode(a);
}

}  // namespace dealer
