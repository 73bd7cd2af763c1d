#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "net/http_client.h"

// What start-up can find wrong in a configuration before the loops run: the steps of
// main/steps.h call these and turn their findings into fatal or warning lines.
namespace app {

// source-rpc, vorn-rpc and, in threshold mode, kms-endpoint begin with http:// or https://
// (in any case). Error: "config: <flag> must begin with http:// or https://, got <quoted URL,
// its password masked>", for the first flag in that order that does not.
[[nodiscard]] base::Result<void> CheckURLSchemes(const config::Config& cfg);

// The warning line for a key file that group or others may read, naming what it holds
// ("signer", "tx"), the path and the mode; none for a private file or one that cannot be
// looked at (reading it reports that).
std::optional<std::string> KeyFileWarning(std::string_view what, const std::string& path);

// What the destination node says of vorn-chain-id and plyther-addr (eth_chainId, then
// eth_getCode at "latest").
struct DestinationFinding {
    enum class Verdict {
        kAgrees,     // the chain id matches and there is code at the address
        kDisagrees,  // Line is the fatal line
        kNoAnswer,   // Line is the warning line: the checks were skipped
    };
    Verdict Outcome = Verdict::kAgrees;
    std::string Line;
    base::Error Cause;  // kNoAnswer: why; net::ErrNoAnswer when the node did not answer at all
};
DestinationFinding AskDestination(const base::Context& ctx,
                                  const net::HttpClient& client,
                                  const config::Config& cfg);

}  // namespace app
