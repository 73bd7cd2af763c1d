#include "main/signers_step.h"

#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "config/keys.h"
#include "cosign/coordinator.h"
#include "cosign/signer_port.h"
#include "crypto/threshold/interfaces.h"
#include "main/checks_step.h"
#include "main/cosign_step.h"
#include "main/ports.h"
#include "main/startup_retry.h"
#include "plugins/plugin.h"
#include "signer/signer.h"

namespace app {
namespace {

// The key share, asked for again while the service cannot be reached, up to the start-up
// time limit: a node that boots beside its key-management service may come up first.
base::Result<config::KMSKeyShare> fetchKeyShare(const config::Config& cfg) {
    return RetryAtStartup<config::KMSKeyShare>(
        "load key share from KMS", cfg.StartupTimeout, config::ErrKMSUnavailable, [&] {
            return config::LoadKeyShareFromKMS(cfg.KMSEndpoint, cfg.KMSKeyPath, cfg.KMSTokenPath,
                                               cfg.MaxResponseBytes);
        });
}

// The attestations through this node's key share of the CMP scheme (with the co-signers of
// cosign), the transactions through the hot-wallet key.
Signers buildThresholdSigners(const config::Config& cfg,
                              const plugins::ChainPlugin& plugin,
                              std::shared_ptr<cosign::Coordinator> cosign) {
    std::shared_ptr<const signer::Signer> attestation;
    if (std::string host = config::KMSHostInClear(cfg.KMSEndpoint); !host.empty()) {
        base::Logf(
            "WARNING: kms-endpoint is plain http to {}, not a loopback address: the bearer "
            "token and the key share cross the network in clear; use https",
            host);
    }
    {
        auto kms = fetchKeyShare(cfg);
        if (!kms) base::Fatalf("load key share from KMS: {}", kms.error());
        auto built = signer::NewThresholdSigner(threshold::SchemeCMP, kms->Share.View(),
                                                kms->GroupKey, cosign);
        if (!built) base::Fatalf("create threshold signer: {}", built.error());
        if (cosign) {
            if (auto attached = AttachCosign(*cosign, kms->Share.View()); !attached) {
                base::Fatalf("create threshold signer: {}", attached.error());
            }
        }
        attestation = std::make_shared<const signer::Signer>(std::move(*built));
    }
    WarnOpenKeyFile("tx", cfg.TxKeyPath);
    auto key = config::LoadSignerKey(cfg.TxKeyPath);
    if (!key) {
        base::Fatalf("load tx key: {} (--tx-key-path required with --threshold)", key.error());
    }
    auto built = signer::NewSigner(key->View());
    if (!built) base::Fatalf("create tx signer: {}", built.error());
    auto tx = std::make_shared<const signer::Signer>(std::move(*built));
    base::Logf("chain={} chain_id={} signer=0x{} tx=0x{} mode=threshold", plugin.Name(),
               plugin.ChainID(), base::HexEncode(attestation->Address()),
               base::HexEncode(tx->Address()));
    if (cosign) return Signers{std::make_shared<cosign::CosigningSigner>(attestation, cosign), tx};
    return Signers{std::make_shared<AttestationPort>(attestation), tx};
}

// One key signs both the attestations and the destination transactions.
Signers buildSingleKeySigners(const config::Config& cfg, const plugins::ChainPlugin& plugin) {
    // Written before the key is read, so that it shows even when the key then fails to load.
    base::Logf(
        "WARNING: running in single-key mode \u2014 DEVELOPMENT ONLY, not safe for production");
    WarnOpenKeyFile("signer", cfg.SignerKeyPath);
    auto key = config::LoadSignerKey(cfg.SignerKeyPath);
    if (!key) base::Fatalf("load signer key: {}", key.error());
    auto built = signer::NewSigner(key->View());
    if (!built) base::Fatalf("create signer: {}", built.error());
    auto s = std::make_shared<const signer::Signer>(std::move(*built));
    base::Logf("chain={} chain_id={} signer=0x{} mode=single-key-DEV-ONLY", plugin.Name(),
               plugin.ChainID(), base::HexEncode(s->Address()));
    return Signers{std::make_shared<AttestationPort>(s), s};
}

}  // namespace

Signers BuildSigners(const config::Config& cfg,
                     const plugins::ChainPlugin& plugin,
                     std::shared_ptr<cosign::Coordinator> cosign) {
    if (cfg.Threshold) return buildThresholdSigners(cfg, plugin, std::move(cosign));
    return buildSingleKeySigners(cfg, plugin);
}

}  // namespace app
