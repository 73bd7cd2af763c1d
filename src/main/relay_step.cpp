#include "base/log.h"
#include "main/steps.h"

namespace app {

std::shared_ptr<watcher::Submitter> buildRelay(const config::Config&, const Signers&) {
    base::Fatalf("start-up: the destination relay is not built yet");
}

}  // namespace app
