// The shortest decimal that reads back as a given binary32 value: the digits
// std::to_chars gives for a float, without its cost. Of several shortest
// decimals the one nearest the value is taken, a tie going to even digits.
#pragma once

#include <cstdint>

namespace kel {

// value = digits * 10^exponent, with no trailing zeros in `digits` except
// for a single 0 of the value zero.
struct ShortestDecimal {
    uint32_t digits;
    int exponent;
};

// For finite values; the sign is ignored.
ShortestDecimal shortest_decimal(float v);

}  // namespace kel
