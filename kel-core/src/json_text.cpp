#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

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
// scientific text from to_chars, e.g. "-1.25e+03".
void layout(std::string& out, std::string_view sci, int lo, int hi) {
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    if (negative) out.push_back('-');
    if (digits == "0") {
        out += "0.0";
        return;
    }
    const int n = static_cast<int>(digits.size());
    if (exp >= lo && exp <= hi) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp < n - 1) {
            out.append(digits, 0, static_cast<size_t>(exp + 1));
            out.push_back('.');
            out.append(digits, static_cast<size_t>(exp + 1));
        } else {
            out += digits;
            out.append(static_cast<size_t>(exp - n + 1), '0');
            out += ".0";
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(std::abs(exp));
}

template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    layout(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), lo, hi);
}

}  // namespace

void append_json_f64(std::string& out, double v) { append_float(out, v, -5, 15); }
void append_json_f32(std::string& out, float v) { append_float(out, v, -6, 12); }

}  // namespace kel
