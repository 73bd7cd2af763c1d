#pragma once

#include "main/settings.h"

namespace app {

// The whole process: start-up (the steps of main/steps.h), the running watcher, the stop.
// Returns the exit status. decorateLink, when set, wraps the co-signer link (threshold mode).
int Main(int argc, char** argv, LinkDecorator decorateLink = {});

}  // namespace app
