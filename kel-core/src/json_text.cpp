#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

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

// Lays out shortest digits per the number rule. `sci` is the shortest
// scientific text from to_chars, e.g. "-1.25e+03". Writes straight to the
// caller's buffer: snapshots write hundreds of millions of floats.
char* layout(char* o, const char* sci, const char* sci_end, int lo, int hi) {
    const char* p = sci;
    if (*p == '-') *o++ = *p++;
    char digits[24];
    int n = 0;
    for (; p < sci_end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    ++p;  // 'e'
    const bool exp_negative = *p == '-';
    ++p;  // sign
    int exp = 0;
    for (; p < sci_end; ++p) exp = exp * 10 + (*p - '0');
    if (exp_negative) exp = -exp;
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

template <class F>
char* write_float(char* out, F v, int lo, int hi) {
    if (!std::isfinite(v)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    char sci[kMaxJsonNumberChars];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    return layout(out, sci, r.ptr, lo, hi);
}

}  // namespace

char* write_json_f64(char* out, double v) { return write_float(out, v, -5, 15); }
char* write_json_f32(char* out, float v) { return write_float(out, v, -6, 12); }

void append_json_f64(std::string& out, double v) {
    char buf[kMaxJsonNumberChars];
    out.append(buf, write_json_f64(buf, v));
}
void append_json_f32(std::string& out, float v) {
    char buf[kMaxJsonNumberChars];
    out.append(buf, write_json_f32(buf, v));
}

}  // namespace kel
