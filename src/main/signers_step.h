#pragma once

#include <memory>

#include "config/config.h"

namespace plugins {
class ChainPlugin;
}
namespace signer {
class Signer;
class ThresholdHook;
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

// The signers; in threshold mode the attestations run through hook, when given.
Signers BuildSigners(const config::Config& cfg,
                     const plugins::ChainPlugin& plugin,
                     std::shared_ptr<signer::ThresholdHook> hook = nullptr);

}  // namespace app
