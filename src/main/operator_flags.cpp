#include "base/log.h"
#include "main/flags_step.h"

namespace app {

void RegisterOperatorFlags(base::FlagSet& f, config::Config& cfg, Settings& s) {
    f.String("metrics-addr", &s.MetricsAddr,
             "Listen address for /metrics, /ready, /live and /status (off when empty; env "
             "PLYTH_METRICS_ADDR)");
    f.DurationFlag("ready-max-pending-age", &s.ReadyMaxPendingAge,
                   "Longest a deposit may stay pending before /ready answers 503 (with a durable "
                   "state)");
    f.Bool("version", &s.ShowVersion, "Print the version and exit");
    f.Bool("status", &s.ShowStatus,
           "Print what the state of -state-dir says (position, pending deposits, the last "
           "backing total) as JSON and exit; reads it only, without keys or network, also "
           "beside the running service");
    f.String("log-format", &s.LogFormat,
             "Log lines as text, or as json for a log pipeline: one object a line with the "
             "members time (UTC), level (info, warning, fatal) and msg (env PLYTH_LOG_FORMAT)");
    f.DurationFlag("startup-timeout", &cfg.StartupTimeout,
                   "How long start-up keeps asking a key-management service or a destination "
                   "node it cannot reach, waiting 0.5 s doubling to 16 s in between (env "
                   "PLYTH_STARTUP_TIMEOUT; 0: one attempt)");
    f.String("kms-token-path", &cfg.KMSTokenPath,
             "File of the key-management bearer token, read once at start-up");
}

void ApplyLogFormat(const Settings& s) {
    if (s.LogFormat == "json") {
        base::SetLogFormat(base::LogFormat::kJSON);
    } else if (s.LogFormat != "text") {
        base::Fatalf("invalid config: config: log-format must be text or json, got {}",
                     base::Quote(s.LogFormat));
    }
}

}  // namespace app
