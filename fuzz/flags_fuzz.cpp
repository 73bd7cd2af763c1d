// The command line: arguments separated by NUL bytes, through the service's own flags.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/flags_step.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    config::Config cfg = config::DefaultConfig();
    app::Settings settings;
    base::FlagSet flags("plyth-watcher");
    app::RegisterFlags(flags, cfg, settings);
    auto parsed = flags.Parse(args);
    if (parsed) (void)cfg.Validate();
    return 0;
}
