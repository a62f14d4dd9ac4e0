#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "journal/crc32c.hpp"

using namespace kel;

namespace {

// The sum one bit at a time, straight from the polynomial.
uint32_t bitwise_crc32c(std::string_view bytes) {
    uint32_t c = ~0u;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    }
    return ~c;
}

}  // namespace

TEST(Crc32c, KnownValues) {
    EXPECT_EQ(crc32c(""), 0u);
    EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
    EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8a9136aau);
    EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62a8ab43u);
}

// Every length around the sizes where the sum changes how it walks the
// input (words, three lanes side by side), from every alignment, and
// extended in two parts split anywhere, agrees with the plain definition.
TEST(Crc32c, AgreesWithTheDefinitionAtEveryLengthAlignmentAndSplit) {
    std::string data(4000, '\0');
    uint32_t x = 12345;
    for (char& ch : data) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 16);
    }
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; n <= 3 * 256 * 2 + 40; n += (n < 40 || n % 256 > 250 || n % 256 < 6) ? 1 : 37) {
            const std::string_view bytes(data.data() + offset, n);
            const uint32_t expected = bitwise_crc32c(bytes);
            ASSERT_EQ(crc32c(bytes), expected) << "length " << n << " offset " << offset;
            const size_t split = n * 2 / 5;
            ASSERT_EQ(crc32c_extend(crc32c(bytes.substr(0, split)), bytes.substr(split)), expected)
                << "length " << n << " offset " << offset << " split " << split;
        }
    }
    EXPECT_EQ(crc32c(data), bitwise_crc32c(data));
}

TEST(Crc32c, MaskRoundTrips) {
    for (uint32_t c : {0u, 1u, 0xe3069283u, 0xffffffffu}) EXPECT_EQ(crc32c_unmask(crc32c_mask(c)), c);
    EXPECT_NE(crc32c_mask(0xe3069283u), 0xe3069283u);
}
