#include "link/link.h"

namespace links {

const base::Error ErrPeerUnreachable = base::Error::Sentinel("cosign: peer unreachable");
const base::Error ErrFrameTooLarge = base::Error::Sentinel("cosign: frame too large");

}  // namespace links
