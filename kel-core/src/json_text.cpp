#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "shortest_float.hpp"

namespace kel {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;  // start of the pending run of bytes that need no escape
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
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

// Lays out the shortest digits d1 d2 ... dn of a value d1.d2...dn * 10^exp
// per the number rule: plain decimal for exponents lo..hi, else exponent form.
char* layout(char* o, const char* digits, int n, int exp, int lo, int hi) {
    if (n == 1 && digits[0] == '0') {
        std::memcpy(o, "0.0", 3);
        return o + 3;
    }
    if (exp >= lo && exp <= hi) {
        if (exp < 0) {
            *o++ = '0';
            *o++ = '.';
            for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
            std::memcpy(o, digits, n);
            o += n;
        } else if (exp < n - 1) {
            std::memcpy(o, digits, exp + 1);
            o += exp + 1;
            *o++ = '.';
            std::memcpy(o, digits + exp + 1, n - exp - 1);
            o += n - exp - 1;
        } else {
            std::memcpy(o, digits, n);
            o += n;
            for (int i = 0; i < exp - n + 1; ++i) *o++ = '0';
            *o++ = '.';
            *o++ = '0';
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, n - 1);
            o += n - 1;
        }
        *o++ = 'e';
        *o++ = exp < 0 ? '-' : '+';
        o = std::to_chars(o, o + 4, exp < 0 ? -exp : exp).ptr;
    }
    return o;
}

}  // namespace

char* write_json_f64(char* out, double v) {
    if (!std::isfinite(v)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    // The shortest scientific text, e.g. "-1.25e+03", taken apart.
    char sci[kMaxJsonNumberChars];
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') *out++ = *p++;
    char digits[24];
    int n = 0;
    for (; p < sci_end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    ++p;  // 'e'
    const bool exp_negative = *p == '-';
    ++p;  // sign
    int exp = 0;
    for (; p < sci_end; ++p) exp = exp * 10 + (*p - '0');
    return layout(out, digits, n, exp_negative ? -exp : exp, -5, 15);
}

char* write_json_f32(char* out, float v) {
    if (!std::isfinite(v)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (std::signbit(v)) *out++ = '-';
    const ShortestDecimal d = shortest_decimal(v);
    char digits[16];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, d.digits).ptr - digits);
    return layout(out, digits, n, d.exponent + n - 1, -6, 12);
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
