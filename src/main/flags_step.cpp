#include "main/flags_step.h"

#include <cstdlib>

#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"

namespace app {

std::string EnvOrDefault(const char* key, const std::string& fallback) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return fallback;
    return v;
}

void UintFromEnv(const char* key, std::uint64_t& target) {
    const std::string text = EnvOrDefault(key, "");
    if (text.empty()) return;
    auto value = base::ParseUint64Prefixed(text);
    if (!value) {
        // The flag parser's words for the same mistake.
        base::Fatalf("invalid config: {}: invalid value {}: {}", key, base::Quote(text),
                     value.error().Is(base::ErrRange) ? base::ErrRange.Message() : "parse error");
    }
    target = *value;
}

void DurationFromEnv(const char* key, base::Duration& target) {
    const std::string text = EnvOrDefault(key, "");
    if (text.empty()) return;
    auto value = base::ParseDuration(text);
    if (!value) base::Fatalf("invalid config: {}: invalid value {}", key, base::Quote(text));
    target = *value;
}

void RegisterFlags(base::FlagSet& f, config::Config& cfg, Settings& s) {
    f.String("chain", &s.Chain, "Source chain plugin: opnet, solana, ton");
    f.String("tenant-dir", &s.TenantDir, "Directory containing tenant manifests");
    f.String("chain-dir", &s.ChainDir, "Directory containing chain manifests");
    f.String("api-addr", &s.APIAddr, "Listen address for the tenant API server");
    f.String("source-rpc", &cfg.SourceRPCURL, "Source chain RPC/API URL");
    f.String("vorn-rpc", &cfg.VornRPCURL, "Vorn C-Chain JSON-RPC URL");
    f.String("plyther-addr", &cfg.PlytherAddr, "Plyther contract address (0x-prefixed)");
    f.String("source-addr", &cfg.SourceBridgeAddr, "Source chain bridge contract/program address");
    f.String("signer-key-path", &cfg.SignerKeyPath, "Path to hex-encoded signer private key");
    f.String("tx-key-path", &cfg.TxKeyPath,
             "Path to hex-encoded tx hot wallet key (required with --threshold)");
    f.DurationFlag("poll-interval", &cfg.BlockPollInterval, "Block poll interval");
    f.DurationFlag("backing-interval", &cfg.BackingInterval, "Backing attestation interval");
    f.Uint64("start-block", &cfg.StartBlock,
             "Block/slot height to start indexing from (0 = latest)");
    f.Uint64("confirmation-depth", &cfg.ConfirmationDepth,
             "Required block confirmations before processing (default 6)");
    f.Bool("threshold", &cfg.Threshold,
           "Use threshold signing (CGGMP21) \u2014 required for production");
    f.String("kms-endpoint", &cfg.KMSEndpoint,
             "KMS endpoint for key share retrieval (required with --threshold)");
    f.String("kms-key-path", &cfg.KMSKeyPath,
             "KMS secret path for key share (required with --threshold)");
    f.Uint64("max-backing-change-pct", &cfg.MaxBackingChangePct,
             "Max backing change per attestation in percent (default 100)");
    f.Uint64("vorn-chain-id", &cfg.VornChainIDOverride, "Vorn C-Chain ID for EIP-155 signing");
    // Older names of source-rpc and source-addr: the later of the two on the line wins.
    f.String("opnet-rpc", &cfg.SourceRPCURL, "OP_NET node JSON-RPC URL (legacy, use --source-rpc)");
    f.String("opnet-bridge-addr", &cfg.SourceBridgeAddr,
             "OP_NET bridge address (legacy, use --source-addr)");
    f.String("state-dir", &s.StateDir,
             "Directory of the durable state: deposit ledger, position, last backing total "
             "(env PLYTH_STATE_DIR; none: nothing is kept across restarts)");
    f.Uint64("rescan-from", &s.RescanFrom,
             "Scan again from this position instead of the saved one (needs --state-dir); "
             "deposits the ledger holds are not sent again");
    f.DurationFlag("tx-timeout", &s.TxTimeout,
                   "Replace a destination transaction not mined within this time (needs "
                   "--state-dir; default 2m)");
    f.Uint64("max-gas-price", &s.MaxGasPrice,
             "Highest gas price in wei for a destination transaction, replacements included; "
             "above it nothing is signed: with --state-dir a deposit waits, without it the "
             "deposit fails (env PLYTH_MAX_GAS_PRICE; default 500 gwei, which bounds one "
             "transaction's fee at 0.5 coin; 0 = no ceiling)");
    f.Uint64("catchup-concurrency", &s.CatchupConcurrency,
             "Source requests one poll keeps in flight at once, OP_NET blocks or Solana "
             "transactions, 1 to 256 (env PLYTH_CATCHUP_CONCURRENCY; 1: one after another)");
    f.Uint64("max-poll-range", &s.MaxPollRange,
             "Most positions one poll covers after the current one; later ones follow in the "
             "next polls (0: no limit; default 100000 for opnet, no limit for solana and ton)");
    f.Uint64("api-max-connections", &s.APIMaxConnections,
             "Most open connections of the tenant API; more are answered 503 and closed "
             "(env PLYTH_API_MAX_CONNECTIONS; lowered to fit the descriptor limit)");
    f.String("source-rpc-extra", &cfg.SourceRPCExtra,
             "More endpoints of the same source chain, comma-separated, each read on its own "
             "(env PLYTH_SOURCE_RPC_EXTRA)");
    f.Uint64("source-quorum", &cfg.SourceQuorum,
             "How many source endpoints must report a deposit or backing total alike before it "
             "is signed; 1: the extra endpoints stand in for one another");
    f.String("vorn-rpc-extra", &cfg.VornRPCExtra,
             "More Vorn C-Chain JSON-RPC endpoints, comma-separated: reads fail over, every "
             "transaction goes to all (env PLYTH_VORN_RPC_EXTRA)");
    f.Uint64("max-response-bytes", &cfg.MaxResponseBytes,
             "Most bytes of one answer from a node or the KMS; a longer one fails its request "
             "(env PLYTH_MAX_RESPONSE_BYTES; 0 = no limit)");
    f.Uint64("vorn-confirmation-depth", &s.VornConfirmationDepth,
             "Vorn blocks a mined transaction's block must lie below the newest before its "
             "receipt is final; a receipt that vanishes or moves before then puts the deposit "
             "back to sent (needs --state-dir; env PLYTH_VORN_CONFIRMATION_DEPTH; 0 = final at "
             "once)");
}

void WarnUnreadArguments(const std::vector<std::string>& rest) {
    if (rest.empty()) return;
    std::string words;
    for (const auto& a : rest) {
        if (!words.empty()) words += ' ';
        words += a.find('@') != std::string::npos ? base::RedactURL(a) : a;
    }
    base::Logf(
        "WARNING: flag parsing stopped before {} argument(s), which were not read (flags end "
        "at the first word that is not one): {}",
        rest.size(), words);
}

void ApplyNumericEnv(config::Config& cfg) {
    const std::string text = EnvOrDefault("PLYTH_MAX_RESPONSE_BYTES", "");
    if (text.empty()) return;
    auto value = base::ParseUint64Prefixed(text);
    if (!value) {
        base::Fatalf("invalid config: PLYTH_MAX_RESPONSE_BYTES: {}", value.error());
    }
    cfg.MaxResponseBytes = *value;
}

base::Result<void> ReadEnvironment(Settings& s) {
    s.StateDir = EnvOrDefault("PLYTH_STATE_DIR", s.StateDir);
    const char* key = "PLYTH_API_MAX_CONNECTIONS";
    if (std::string text = EnvOrDefault(key, ""); !text.empty()) {
        auto n = base::ParseUint64Prefixed(text);
        if (!n)
            return base::FailWrapf(std::move(n.error()), "invalid value {} for {}",
                                   base::Quote(text), key);
        s.APIMaxConnections = *n;
    }
    return base::Ok();
}

}  // namespace app
