#include "main/flags_step.h"

namespace app {

void RegisterOperatorFlags(base::FlagSet& f, Settings& s) {
    f.String("metrics-addr", &s.MetricsAddr,
             "Listen address for /metrics, /ready and /live (off when empty; env "
             "PLYTH_METRICS_ADDR)");
    f.DurationFlag("ready-max-pending-age", &s.ReadyMaxPendingAge,
                   "Longest a deposit may stay pending before /ready answers 503 (with a durable "
                   "state)");
    f.Bool("version", &s.ShowVersion, "Print the version and exit");
}

}  // namespace app
