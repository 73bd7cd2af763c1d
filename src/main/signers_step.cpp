#include "base/log.h"
#include "main/steps.h"

namespace app {

Signers buildSigners(const config::Config&, const plugins::ChainPlugin&) {
    base::Fatalf("start-up: attestation signing is not built yet");
}

}  // namespace app
