// Serves the tenant API over the manifests of two directories, as the service does, until
// SIGINT or SIGTERM: the subject of bench/api_bench.sh.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/api.h"
#include "api/server.h"
#include "tenant/registry.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <chain-dir> <tenant-dir> <host:port> [threads]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto registry = tenant::NewTenantRegistry(argv[1]);
    if (auto loaded = registry->Load(argv[2]); !loaded) {
        std::fprintf(stderr, "load: %s\n", loaded.error().Message().c_str());
        return 1;
    }
    auto handler = api::NewAPI(registry);
    api::ServerOptions opts;
    if (argc > 4) opts.Threads = std::atoi(argv[4]);
    api::Server server(
        argv[3], [handler](api::Response& w, const api::Request& r) { handler->ServeHTTP(w, r); },
        opts);
    if (auto listened = server.Listen(); !listened) {
        std::fprintf(stderr, "%s\n", listened.error().Message().c_str());
        return 1;
    }
    std::thread stopper([&server, stop] {
        int sig = 0;
        sigwait(&stop, &sig);
        (void)server.Shutdown(std::chrono::seconds(5));
    });
    std::printf("listening on %s\n", argv[3]);
    std::fflush(stdout);
    (void)server.Serve();
    stopper.join();
    return 0;
}
