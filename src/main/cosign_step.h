#pragma once

#include <memory>

#include "base/flags.h"
#include "config/config.h"
#include "main/settings.h"

namespace cosign {
class Coordinator;
}
namespace plugins {
class ChainPlugin;
}

// Threshold mode's co-signers: the flags and the coordinator over the TLS link.
namespace app {

// Registered after every other flag; -cosign-addr and -cosign-tls-key default to
// PLYTH_COSIGN_ADDR and PLYTH_COSIGN_TLS_KEY.
void RegisterCosignFlags(base::FlagSet& flags, CosignSettings& s);
// Step 2: in threshold mode both the address and the key file are required, the limits
// positive. Fatal "invalid config: config: ..." otherwise.
void ValidateCosign(const config::Config& cfg, const CosignSettings& s);

// Step 4, threshold mode, before the threshold signer: the coordinator, installed as the CMP
// scheme's transport so that the signer's share builds the link (endpoints and pinned TLS keys
// from the share, the listener on s.Addr, the key from s.TLSKey) when the signer is made.
std::shared_ptr<cosign::Coordinator> BuildCosign(
    const CosignSettings& s, std::shared_ptr<const plugins::ChainPlugin> plugin);

}  // namespace app
