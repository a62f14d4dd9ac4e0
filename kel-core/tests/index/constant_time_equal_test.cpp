#include <gtest/gtest.h>

#include <string>

#include "index/constant_time_equal.hpp"

using namespace kel;

// Texts of up to three words and a tail, differing in one byte placed in
// the first word, a later word or the tail, or differing in length.
TEST(ConstantTimeEqual, FindsAnyDifferingByte) {
    const std::string base = "token-hash-000000000042!";  // 24 bytes: three words
    EXPECT_TRUE(constant_time_equal(base, std::string(base)));
    EXPECT_TRUE(constant_time_equal("", ""));
    for (const size_t len : {1u, 7u, 8u, 9u, 16u, 23u, 24u}) {
        const std::string a = base.substr(0, len);
        EXPECT_TRUE(constant_time_equal(a, std::string(a))) << len;
        for (size_t at = 0; at < len; ++at) {
            std::string b = a;
            b[at] ^= 0x01;
            EXPECT_FALSE(constant_time_equal(a, b)) << len << " at " << at;
        }
        EXPECT_FALSE(constant_time_equal(a, a + "x")) << len;
        EXPECT_FALSE(constant_time_equal(a.substr(1), a)) << len;
    }
}
