#pragma once

#include <memory>

#include "config/config.h"

namespace cosign {
class Coordinator;
}
namespace plugins {
class ChainPlugin;
}
namespace signer {
class Signer;
}  // namespace signer
namespace watcher {
class AttestationSigner;
}

// Step 4 of start-up: the signers.
namespace app {

struct Signers {
    std::shared_ptr<const watcher::AttestationSigner> attestation;
    // Signs the destination transactions: the attestation signer itself in single-key mode,
    // the hot-wallet key in threshold mode.
    std::shared_ptr<const signer::Signer> tx;
};

// The signers; in threshold mode the attestations are signed with the co-signers of cosign
// (main/cosign_step.h), when given, which then takes the share, and the loops' attestation
// signer is the co-signing one (cosign/signer_port.h).
Signers BuildSigners(const config::Config& cfg,
                     const plugins::ChainPlugin& plugin,
                     std::shared_ptr<cosign::Coordinator> cosign = nullptr);

}  // namespace app
