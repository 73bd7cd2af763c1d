#include "main/flags_step.h"

namespace app {

void RegisterOperatorFlags(base::FlagSet& f, config::Config& cfg, Settings& s) {
    f.String("metrics-addr", &s.MetricsAddr,
             "Listen address for /metrics, /ready and /live (off when empty; env "
             "PLYTH_METRICS_ADDR)");
    f.DurationFlag("ready-max-pending-age", &s.ReadyMaxPendingAge,
                   "Longest a deposit may stay pending before /ready answers 503 (with a durable "
                   "state)");
    f.Bool("version", &s.ShowVersion, "Print the version and exit");
    f.DurationFlag("startup-timeout", &cfg.StartupTimeout,
                   "How long start-up keeps asking a key-management service it cannot reach, "
                   "waiting 0.5 s doubling to 16 s in between (env PLYTH_STARTUP_TIMEOUT; 0: "
                   "one attempt)");
    f.String("kms-token-path", &cfg.KMSTokenPath,
             "File of the key-management bearer token, read once at start-up");
}

}  // namespace app
