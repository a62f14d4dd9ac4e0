#include "json/canonical_tokens.hpp"

#include <charconv>
#include <cstring>

#include "json/escape_words.hpp"
#include "json/json_text.hpp"
#include "json/utf8_check.hpp"

namespace kel {
namespace {

// Whether none of the eight bytes in `word` needs a second look inside a
// string: no control byte, quote, backslash or non-ASCII byte.
bool plain_word(uint64_t word) { return word_is_ascii(word) && !word_needs_escape(word); }

bool is_lower_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// The escape after a backslash at `p`, as the string writer would write it:
// the two-character forms of ", \, b, t, n, f and r, and \u00xx (lower-case
// hex) for the other bytes below U+0020. Returns the end of it, or null.
const uint8_t* canonical_escape_end(const uint8_t* p, const uint8_t* end) {
    if (end - p < 2) return nullptr;
    switch (p[1]) {
        case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r': return p + 2;
        case 'u': break;
        default: return nullptr;
    }
    if (end - p < 6 || p[2] != '0' || p[3] != '0' || !is_lower_hex(p[5])) return nullptr;
    if (p[4] == '1') return p + 6;
    if (p[4] != '0') return nullptr;
    switch (p[5]) {
        case '8': case '9': case 'a': case 'c': case 'd': return nullptr;  // written in their short forms
        default: return p + 6;
    }
}

// One decoded byte of a canonical string body at `p`, which moves past it.
uint8_t next_decoded(const char*& p) {
    const auto c = static_cast<uint8_t>(*p++);
    if (c != '\\') return c;
    const auto e = static_cast<uint8_t>(*p++);
    switch (e) {
        case 'b': return '\b';
        case 't': return '\t';
        case 'n': return '\n';
        case 'f': return '\f';
        case 'r': return '\r';
        case 'u': {
            const auto hex = [](char h) { return static_cast<uint8_t>(h <= '9' ? h - '0' : h - 'a' + 10); };
            const auto v = static_cast<uint8_t>(hex(p[2]) << 4 | hex(p[3]));
            p += 4;
            return v;
        }
        default: return e;  // '"' or '\\'
    }
}

}  // namespace

const uint8_t* canonical_string_body_end(const uint8_t* p, const uint8_t* end) {
    ++p;
    for (;;) {
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (!plain_word(word)) break;
            p += 8;
        }
        if (p == end) return nullptr;
        const uint8_t c = *p;
        if (c == '"') return p;
        if (c == '\\') {
            p = canonical_escape_end(p, end);
        } else if (c >= 0x80) {
            p = utf8_sequence_end(p, end);
        } else if (c >= 0x20) {
            ++p;
            continue;
        } else {
            return nullptr;
        }
        if (!p) return nullptr;
    }
}

int compare_canonical_strings(std::string_view a, std::string_view b) {
    if (std::memchr(a.data(), '\\', a.size()) == nullptr && std::memchr(b.data(), '\\', b.size()) == nullptr)
        return a.compare(b);
    const char* p = a.data();
    const char* q = b.data();
    const char* const a_end = p + a.size();
    const char* const b_end = q + b.size();
    while (p < a_end && q < b_end) {
        const uint8_t x = next_decoded(p);
        const uint8_t y = next_decoded(q);
        if (x != y) return x < y ? -1 : 1;
    }
    return (p < a_end) - (q < b_end);
}

NumberToken scan_number(const uint8_t* p, const uint8_t* end) {
    if (p < end && *p == '-') ++p;
    if (p == end || !is_digit(*p)) return {nullptr, false};
    if (*p++ != '0')
        while (p < end && is_digit(*p)) ++p;
    bool floating = false;
    if (p < end && *p == '.') {
        floating = true;
        if (++p == end || !is_digit(*p)) return {nullptr, false};
        while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        floating = true;
        if (++p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return {nullptr, false};
        while (p < end && is_digit(*p)) ++p;
    }
    return {p, floating};
}

bool is_canonical_number(std::string_view token, bool floating) {
    const char* const first = token.data();
    const char* const last = first + token.size();
    const bool negative = token.front() == '-';
    if (!floating) {
        // Integers within 64 bits are kept as written; "-0" reads as 0 and
        // longer ones become floating values.
        if (token == "-0") return false;
        std::from_chars_result r;
        if (negative) {
            int64_t v;
            r = std::from_chars(first, last, v);
        } else {
            uint64_t v;
            r = std::from_chars(first, last, v);
        }
        return r.ec == std::errc();
    }
    if (token.size() > kMaxJsonNumberChars) return false;
    double v;
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last) return false;
    char written[kMaxJsonNumberChars];
    const char* const written_end = write_json_f64(written, v);
    return std::string_view(written, static_cast<size_t>(written_end - written)) == token;
}

}  // namespace kel
