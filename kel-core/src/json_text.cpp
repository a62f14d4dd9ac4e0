#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "shortest_float.hpp"

namespace kel {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Whether any of the eight bytes in `word` needs an escape: a control byte,
// a quotation mark or a backslash. Bytes from 0x80 up never do.
bool word_needs_escape(uint64_t word) {
    const uint64_t below_space = (word - 0x20 * kOnes) & ~word;
    const uint64_t quote = word ^ ('"' * kOnes);
    const uint64_t backslash = word ^ ('\\' * kOnes);
    return ((below_space | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighBits) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    size_t run = 0;  // start of the pending run of bytes that need no escape
    for (size_t i = 0; i < s.size();) {
        // Most texts need no escape at all: pass over them eight bytes at a time.
        if (s.size() - i >= 8) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (!word_needs_escape(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        run = ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

namespace {

int digit_count(uint64_t v) {
    int n = 1;
    for (uint64_t bound = 10; n < 20 && v >= bound; bound *= 10) ++n;
    return n;
}

// The n decimal digits of v at `out`, written in place: snapshots write
// hundreds of millions of numbers, and digits copied from a scratch buffer
// stall on the bytes just stored there.
void write_digits(char* out, uint64_t v, int n) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* p = out + n;
    while (v >= 100) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        std::memcpy(p - 2, kPairs + 2 * v, 2);
    } else {
        p[-1] = static_cast<char>('0' + v);
    }
}

// Lays out a value d1.d2...dn * 10^exp, given its shortest digits as an
// integer, per the number rule: plain decimal for exponents lo..hi, else
// exponent form.
char* layout(char* o, uint64_t digits, int exp, int lo, int hi) {
    if (digits == 0) {
        std::memcpy(o, "0.0", 3);
        return o + 3;
    }
    const int n = digit_count(digits);
    if (exp >= lo && exp <= hi) {
        if (exp < 0) {
            *o++ = '0';
            *o++ = '.';
            for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
            write_digits(o, digits, n);
            return o + n;
        }
        if (exp < n - 1) {
            // The digits one place on, then the integer part moved back
            // over the gap that takes the point.
            write_digits(o + 1, digits, n);
            for (int i = 0; i <= exp; ++i) o[i] = o[i + 1];
            o[exp + 1] = '.';
            return o + n + 1;
        }
        write_digits(o, digits, n);
        o += n;
        for (int i = 0; i < exp - n + 1; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
        return o;
    }
    write_digits(o + 1, digits, n);
    o[0] = o[1];
    if (n > 1) {
        o[1] = '.';
        o += n + 1;
    } else {
        o += 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    return std::to_chars(o, o + 4, exp < 0 ? -exp : exp).ptr;
}

}  // namespace

char* write_json_f64(char* out, double v) {
    if (!std::isfinite(v)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    // The shortest scientific text, e.g. "-1.25e+03", taken apart; it has at
    // most 17 digits, which fit in 64 bits.
    char sci[kMaxJsonNumberChars];
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') *out++ = *p++;
    uint64_t digits = 0;
    for (; p < sci_end && *p != 'e'; ++p)
        if (*p != '.') digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    ++p;  // 'e'
    const bool exp_negative = *p == '-';
    ++p;  // sign
    int exp = 0;
    for (; p < sci_end; ++p) exp = exp * 10 + (*p - '0');
    return layout(out, digits, exp_negative ? -exp : exp, -5, 15);
}

char* write_json_f32(char* out, float v) {
    if (!std::isfinite(v)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (std::signbit(v)) *out++ = '-';
    const ShortestDecimal d = shortest_decimal(v);
    return layout(out, d.digits, d.exponent + digit_count(d.digits) - 1, -6, 12);
}

void append_json_f64(std::string& out, double v) {
    char buf[kMaxJsonNumberChars];
    out.append(buf, write_json_f64(buf, v));
}
void append_json_f32(std::string& out, float v) {
    char buf[kMaxJsonNumberChars];
    out.append(buf, write_json_f32(buf, v));
}

}  // namespace kel
