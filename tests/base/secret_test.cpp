#include "base/secret.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/bigint.h"

namespace base {
namespace {

// A 256-bit value: wider than what a big integer keeps inside itself, so it has limbs to
// allocate.
constexpr std::array<std::uint8_t, 32> kScalarBytes = {
    0x4c, 0x08, 0x83, 0xa6, 0x91, 0x02, 0x93, 0x7d, 0x62, 0x31, 0x47, 0x1b, 0x5d, 0xbb, 0x62, 0x04,
    0xfe, 0x51, 0x29, 0x61, 0x70, 0x82, 0x79, 0x2a, 0xe4, 0x68, 0xd0, 0x1a, 0x3f, 0x36, 0x23, 0x18};

// What the upstream saw of each block handed back to it, read while the block is still
// allocated: its size and whether every byte was zero by then.
struct Returned {
    std::size_t size;
    bool zero;
};

template <typename T>
struct InspectingAllocator {
    using value_type = T;
    std::shared_ptr<std::vector<Returned>> log = std::make_shared<std::vector<Returned>>();

    InspectingAllocator() = default;
    template <typename U>
    InspectingAllocator(const InspectingAllocator<U>& other) : log(other.log) {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
        bool zero =
            std::all_of(bytes, bytes + n * sizeof(T), [](std::uint8_t b) { return b == 0; });
        log->push_back({n * sizeof(T), zero});
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const InspectingAllocator<U>& other) const {
        return log == other.log;
    }
};

using Inspected =
    BasicSecretBytes<SecureAllocator<std::uint8_t, InspectingAllocator<std::uint8_t>>>;

// A secret of n bytes of 0xA5 whose blocks report to the returned log.
std::shared_ptr<std::vector<Returned>> filled(Inspected& s, std::size_t n) {
    InspectingAllocator<std::uint8_t> upstream;
    s = Inspected(n, SecureAllocator<std::uint8_t, InspectingAllocator<std::uint8_t>>(upstream));
    std::fill(s.Span().begin(), s.Span().end(), std::uint8_t{0xA5});
    return upstream.log;
}

void expectAllWiped(const std::vector<Returned>& log, std::size_t wantBlocks) {
    ASSERT_EQ(log.size(), wantBlocks);
    for (const Returned& r : log) {
        EXPECT_GT(r.size, 0u);
        EXPECT_TRUE(r.zero) << "a block of " << r.size << " bytes went back holding the secret";
    }
}

TEST(SecretBytes, EveryFreedBlockIsWiped) {
    {
        Inspected s;
        auto log = filled(s, 32);
        s = Inspected();  // a move over the secret frees its block
        expectAllWiped(*log, 1);
    }
    {
        std::shared_ptr<std::vector<Returned>> log;
        {
            Inspected s;
            log = filled(s, 32);
        }
        expectAllWiped(*log, 1);
    }
    {
        Inspected s;
        auto log = filled(s, 32);
        s.resize(4096);  // growth moves the bytes to a new block
        EXPECT_EQ(s.View()[31], 0xA5);
        expectAllWiped(*log, 1);
    }
    {
        std::shared_ptr<std::vector<Returned>> log;
        {
            Inspected s;
            log = filled(s, 32);
            Inspected copy = s;  // a second secret under the same protection
            EXPECT_EQ(copy.View()[0], 0xA5);
        }
        expectAllWiped(*log, 2);
    }
}

TEST(SecretBytes, TakeLeavesTheSourceEmpty) {
    Bytes plain = {1, 2, 3, 4};
    SecretBytes s = SecretBytes::Take(plain);
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(HexEncode(s.View()), "01020304");
    s.resize(2);
    EXPECT_EQ(HexEncode(s.View()), "0102");
    s.Clear();
    EXPECT_TRUE(s.empty());
}

// The VmFlags of the mapping of /proc/self/smaps that holds p.
std::string flagsOfMappingAt(const void* p) {
    auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2) {
            inside = from <= at && at < to;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return "";
}

TEST(NoDumpAllocator, KeepsLongLivedSecretsOnPagesLeftOutOfDumps) {
    SecretBigInt scalar;
    boost::multiprecision::import_bits(scalar, kScalarBytes.begin(), kScalarBytes.end());
    const void* limbs = scalar.backend().limbs();
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(limbs) % page, 0u);
    EXPECT_NE(flagsOfMappingAt(limbs).find(" dd"), std::string::npos) << flagsOfMappingAt(limbs);
    // An ordinary heap block, for contrast.
    auto plain = std::make_unique<std::uint64_t[]>(64);
    EXPECT_EQ(flagsOfMappingAt(plain.get()).find(" dd"), std::string::npos);
    EXPECT_EQ(scalar, BigIntFromBytes(ByteView(kScalarBytes.data(), kScalarBytes.size())));
}

}  // namespace
}  // namespace base
