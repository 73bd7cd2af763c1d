#include "crypto/threshold/cmp/transport.h"

namespace threshold::cmp {

const base::Error ErrSessionAbandoned =
    base::Error::Sentinel("cmp: transport: session abandoned by a party");

}  // namespace threshold::cmp
