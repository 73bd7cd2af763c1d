// The key-management service's answer: the first byte picks the status (even: 200), the rest
// is the body. No error carries the token, and only a 200 gives a share.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/keys.h"
#include "fake_node.h"

namespace {
constexpr std::string_view kToken = "tok-3f9a1c77e2d04b58";

std::string tokenPath() {
    int fd = ::memfd_create("token", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, kToken.data(), kToken.size()) != static_cast<ssize_t>(kToken.size()))
        std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = tokenPath();
    if (size < 1) return 0;
    int status = data[0] % 2 == 0 ? 200 : 400 + data[0];
    auto& node = fuzzing::FakeNode::Get();
    node.Script({{status, std::string(reinterpret_cast<const char*>(data + 1), size - 1)}});
    auto share = config::LoadKeyShareFromKMS(node.URL(), "node-1", path);
    if (!share) {
        if (share.error().Message().find(kToken) != std::string::npos) std::abort();
        return 0;
    }
    if (status != 200) std::abort();
    return 0;
}
