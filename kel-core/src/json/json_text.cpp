#include "json/json_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/escape_words.hpp"
#include "json/shortest_float.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kel {

namespace {


}  // namespace

namespace {

// The length of the longest prefix of s that needs no escape. Most texts
// need none at all: they are passed over sixteen bytes at a time, and a
// shorter rest eight at a time.
size_t plain_prefix(std::string_view s) {
    const char* const p = s.data();
    size_t i = 0;
#ifdef __SSE2__
    const __m128i last_control = _mm_set1_epi8(0x1f);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Bit k of the mask: byte at+k needs an escape.
    const auto special_mask = [&](size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
        const __m128i special =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        return static_cast<unsigned>(_mm_movemask_epi8(special));
    };
    for (; s.size() - i >= 16; i += 16) {
        if (const unsigned mask = special_mask(i)) return i + static_cast<size_t>(std::countr_zero(mask));
    }
    if (i > 0 && i < s.size()) {
        // The rest in one load of the last sixteen bytes, leaving out those
        // already passed over.
        const size_t at = s.size() - 16;
        const unsigned mask = special_mask(at) >> (i - at);
        return mask ? i + static_cast<size_t>(std::countr_zero(mask)) : s.size();
    }
#endif
    for (; s.size() - i >= 8; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (word_needs_escape(word)) break;
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') break;
    }
    return i;
}

// The escape of byte c (one that needs one) at `out`, which has room for
// six bytes; returns its end.
char* write_escape(char* out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char letter = 0;
    switch (c) {
        case '"': letter = '"'; break;
        case '\\': letter = '\\'; break;
        case '\b': letter = 'b'; break;
        case '\t': letter = 't'; break;
        case '\n': letter = 'n'; break;
        case '\f': letter = 'f'; break;
        case '\r': letter = 'r'; break;
    }
    *out++ = '\\';
    if (letter) {
        *out++ = letter;
        return out;
    }
    std::memcpy(out, "u00", 3);
    out[3] = kHex[c >> 4];
    out[4] = kHex[c & 0xf];
    return out + 5;
}

constexpr size_t kMaxEscapeChars = 6;

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    while (true) {
        const size_t plain = plain_prefix(s);
        out.append(s.data(), plain);
        if (plain == s.size()) break;
        char escape[kMaxEscapeChars];
        out.append(escape, write_escape(escape, static_cast<unsigned char>(s[plain])));
        s.remove_prefix(plain + 1);
    }
    out.push_back('"');
}

namespace {

// This thread's spare result buffer (see JsonWriter). It keeps the default
// TLS model: the module is loaded at run time, where the static TLS room
// that initial-exec variables take is small and shared by every library.
thread_local std::string t_spare_buffer;

// Buffers up to this size are kept for reuse; a rare larger result is freed.
constexpr size_t kMaxSpareBytes = size_t{256} << 10;

}  // namespace

JsonWriter::JsonWriter() : buf_(std::move(t_spare_buffer)) { adopt_buffer(); }

JsonWriter::~JsonWriter() { recycle_json_text(std::move(buf_)); }

std::string JsonWriter::take() {
    buf_.resize(len_);
    len_ = 0;
    std::string text = std::move(buf_);
    adopt_buffer();
    return text;
}

void JsonWriter::grow(size_t n) {
    // resize() writes the bytes it adds: grow in steps in proportion to the
    // text, so that a reused buffer is never cleared beyond what is written.
    buf_.resize(std::max({len_ + n, 2 * buf_.size(), size_t{128}}));
    adopt_buffer();
}

void JsonWriter::write_string(std::string_view s) {
    char* p = room(s.size() + 2);
    *p++ = '"';
    size_t plain = plain_prefix(s);
    std::memcpy(p, s.data(), plain);
    p += plain;
    while (plain < s.size()) {
        // Each escape may take six bytes where the text had one.
        commit(p);
        s.remove_prefix(plain);
        p = write_escape(room(kMaxEscapeChars + s.size() + 1), static_cast<unsigned char>(s[0]));
        s.remove_prefix(1);
        plain = plain_prefix(s);
        std::memcpy(p, s.data(), plain);
        p += plain;
    }
    *p++ = '"';
    commit(p);
}

void recycle_json_text(std::string&& text) {
    std::string& spare = t_spare_buffer;  // one look-up of this thread's copy, not one per use
    if (text.capacity() > spare.capacity() && text.capacity() <= kMaxSpareBytes) spare = std::move(text);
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
