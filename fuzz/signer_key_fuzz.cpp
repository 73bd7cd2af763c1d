// The contents of a signer key file, read from a memory file. A key that loads is 32 bytes,
// and no error quotes a file of hex digits.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("key", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    auto key = config::LoadSignerKey("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (key) {
        if (key->size() != 32) std::abort();
        return 0;
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string& msg = key.error().Message();
    if (!msg.starts_with("load signer key: ")) std::abort();
    bool hex = text.find_first_not_of("0123456789abcdefABCDEFx") == std::string_view::npos;
    if (size >= 16 && hex && msg.find(text) != std::string::npos) std::abort();
    return 0;
}
