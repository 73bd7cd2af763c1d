#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

base::Bytes pattern(std::size_t n) {
    base::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i % 251);
    return out;
}

std::string hashHex(base::ByteView data) {
    return base::HexEncode(crypto::Keccak256({data}));
}

TEST(Keccak256, MatchesVectors) {
    struct Case {
        const char* name;
        base::Bytes in;
        const char* want;
    };
    base::Bytes mebibyte(1 << 20);
    for (std::size_t i = 0; i < mebibyte.size(); ++i) {
        mebibyte[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // Inputs of n bytes count 0, 1, 2, ... modulo 251; 135 to 137 straddle the 136-byte rate.
    // clang-format off
    const Case cases[] = {
        {"empty",     {},                          "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {"abc",       {'a', 'b', 'c'},             "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        {"135 bytes", pattern(135),                "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
        {"136 bytes", pattern(136),                "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
        {"137 bytes", pattern(137),                "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
        {"1 MiB",     mebibyte,                    "f2e34ac5feedafab149d3a2b3ed837fc240cc93748a48dd1cf739c1435b8af77"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hashHex(c.in), c.want);
    }
}

TEST(Keccak256, PartsHashLikeTheirConcatenation) {
    const base::Bytes all = pattern(300);
    const base::ByteView v(all);
    const std::string want = hashHex(v);
    struct Case {
        const char* name;
        std::vector<base::ByteView> parts;
    };
    const Case cases[] = {
        {"two parts across a block", {v.subspan(0, 100), v.subspan(100)}},
        {"part ending on the rate", {v.subspan(0, 136), v.subspan(136)}},
        {"empty parts change nothing", {{}, v.subspan(0, 7), {}, v.subspan(7), {}}},
        {"byte by byte then the rest", {v.subspan(0, 1), v.subspan(1, 1), v.subspan(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::HexEncode(crypto::Keccak256(c.parts)), want);
    }
    EXPECT_EQ(base::HexEncode(crypto::Keccak256({})), hashHex({}));
}

TEST(KeccakState, SumLeavesStateAndReadStartsOver) {
    crypto::KeccakState st;
    st.Write(base::AsBytes("ab"));
    base::Bytes sum = st.Sum(base::AsBytes("x"));
    ASSERT_EQ(sum.size(), 33u);
    EXPECT_EQ(sum[0], 'x');
    st.Write(base::AsBytes("c"));
    base::Hash32 out;
    st.Read(out);
    EXPECT_EQ(base::HexEncode(out), hashHex(base::AsBytes("abc")));
    EXPECT_EQ(base::HexEncode(base::ByteView(sum).subspan(1)), hashHex(base::AsBytes("ab")));
    // After Read the state is empty again.
    st.Read(out);
    EXPECT_EQ(base::HexEncode(out), hashHex({}));
}

TEST(Keccak256, PoolServesConcurrentCallers) {
    const base::Bytes a = pattern(64), b = pattern(200);
    const base::Hash32 wantA = crypto::Keccak256({a}), wantB = crypto::Keccak256({b});
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                bool odd = (i + t) % 2 == 1;
                if (crypto::Keccak256({odd ? a : b}) != (odd ? wantA : wantB)) ++bad[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
