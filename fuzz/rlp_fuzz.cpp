// RLP read back from a node or a signer: the top-level items of a list lie inside the input,
// and a transaction that takes a signature decodes again with nine items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bigint.h"
#include "base/bytes.h"
#include "codec/rlp.h"
#include "signer/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    base::ByteView in(data, size);
    (void)codec::RlpItemLen(in);
    auto items = codec::RlpDecodeList(in);
    if (items) {
        std::size_t total = 0;
        for (base::ByteView item : *items) {
            if (item.data() < data || item.data() + item.size() > data + size) std::abort();
            total += item.size();
        }
        if (total > size) std::abort();
    }
    auto tx = signer::ReplaceEIP155Sig(in, 37, base::BigInt(1) << 255, base::BigInt(12345));
    if (tx) {
        auto again = codec::RlpDecodeList(*tx);
        if (!again || again->size() != 9) std::abort();
    }
    return 0;
}
