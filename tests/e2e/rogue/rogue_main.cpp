#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "main/startup.h"
#include "rogue_link.h"

// plyth-rogue: the service's own start-up with the co-signer link in a hostile decorator.
int main(int argc, char** argv) {
    auto o = rogue::OptionsFromEnv();
    if (!o) {
        std::fprintf(stderr, "%s\n", o.error().Message().c_str());
        return 2;
    }
    int status = app::Main(
        argc, argv,
        [o = std::move(*o)](std::shared_ptr<links::Link> link, const threshold::cmp::Share& share) {
            return rogue::NewRogueLink(std::move(link), share, o);
        });
    std::fflush(nullptr);
    ::_exit(status);
}
