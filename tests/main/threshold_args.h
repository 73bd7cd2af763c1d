#pragma once

#include <string>
#include <vector>

#include "support/private_run.h"

namespace maintest {

// A threshold start-up of node 1 whose share comes from the key-management service at
// endpoint, in a private mount namespace where tokenScript (a shell command) puts a token at the
// fixed path, or a FIFO, or nothing. Every path but the service's is unusable, so start-up ends
// once the share is read. Give them to a Process started with support::kInPrivateRun.
inline std::vector<std::string> ThresholdArgs(const std::string& tokenScript,
                                              const std::string& endpoint) {
    // clang-format off
    return support::InPrivateRun(tokenScript, {
        "-threshold",
        "-source-rpc", "http://127.0.0.1:1",
        "-plyther-addr", "0x5fbdb2315678afecb367f032d93f642f64180aa3",
        "-source-addr", "bridge",
        "-kms-endpoint", endpoint,
        "-kms-key-path", "node-1",
        "-tx-key-path", "/nonexistent/tx",
        "-cosign-addr", "127.0.0.1:0",
        "-cosign-tls-key", "/nonexistent/tls"});
    // clang-format on
}

}  // namespace maintest
