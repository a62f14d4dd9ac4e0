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
// scientific text from to_chars, e.g. "-1.25e+03". Works in a stack buffer:
// snapshots write tens of millions of floats.
void layout(std::string& out, const char* sci, const char* sci_end, int lo, int hi) {
    char buf[48];
    char* o = buf;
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
        out.append(buf, o + 3);
        return;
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
        o = std::to_chars(o, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
    }
    out.append(buf, o);
}

template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    layout(out, buf, r.ptr, lo, hi);
}

}  // namespace

void append_json_f64(std::string& out, double v) { append_float(out, v, -5, 15); }
void append_json_f32(std::string& out, float v) { append_float(out, v, -6, 12); }

}  // namespace kel
