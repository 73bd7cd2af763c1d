#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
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
// PLYTH_COSIGN_ADDR and PLYTH_COSIGN_TLS_KEY, -cosign-exclusion to PLYTH_COSIGN_EXCLUSION (read
// here, before it is registered).
void RegisterCosignFlags(base::FlagSet& flags, CosignSettings& s);
// Step 2: in threshold mode both the address and the key file are required, the limits
// positive. Fatal "invalid config: config: ..." otherwise.
void ValidateCosign(const config::Config& cfg, const CosignSettings& s);

// Step 4, threshold mode, before the threshold signer: the coordinator, the signer's co-signing
// port, whose backing leader rotates after cfg's backing interval. It has no share yet:
// AttachCosign gives it one.
std::shared_ptr<cosign::Coordinator> BuildCosign(
    const config::Config& cfg,
    const CosignSettings& s,
    std::shared_ptr<const plugins::ChainPlugin> plugin);
// Step 4, once the threshold signer is made from the share (which verified it, proofs
// included; shareBytes must be those same bytes): the coordinator takes the share
// and builds the link from it (endpoints and pinned TLS keys from the share, the listener on
// s.Addr, the key from s.TLSKey). Errors "cosign: parse key share: ..." and the link's own.
[[nodiscard]] base::Result<void> AttachCosign(cosign::Coordinator& coord,
                                              base::ByteView shareBytes);

}  // namespace app
