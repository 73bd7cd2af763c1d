#pragma once

#include "link/link.h"
#include "link/sessions.h"

// The link's names, which co-signing uses throughout.
namespace cosign {

using links::ErrStopped;
using links::Frame;
using links::FrameKind;
using links::Link;
using links::Sessions;

}  // namespace cosign
