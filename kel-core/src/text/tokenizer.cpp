#include "text/tokenizer.hpp"

#include <array>
#include <cstdint>

#include "json/utf8_check.hpp"
#include "text/unicode_tables.hpp"

namespace kel {
namespace {

enum class CharClass : uint8_t { Drop, Keep, Space };

constexpr std::array<CharClass, 128> make_ascii_classes() {
    std::array<CharClass, 128> t{};
    for (auto& c : t) c = CharClass::Drop;
    for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = CharClass::Space;
    for (int c = '0'; c <= '9'; ++c) t[c] = CharClass::Keep;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = CharClass::Keep;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = CharClass::Keep;
    return t;
}
constexpr std::array<CharClass, 128> kAsciiClasses = make_ascii_classes();

// What TokenList::append_ascii writes for each ASCII character, from the
// same classes.
struct AsciiLowered {
    char bytes[128];
};
constexpr AsciiLowered make_ascii_lowered() {
    AsciiLowered t{};
    for (int c = 0; c < 128; ++c) {
        switch (kAsciiClasses[c]) {
            case CharClass::Space: t.bytes[c] = ' '; break;
            case CharClass::Keep: t.bytes[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); break;
            case CharClass::Drop: t.bytes[c] = 0; break;
        }
    }
    return t;
}
constexpr AsciiLowered kAsciiLowered = make_ascii_lowered();

bool is_ascii(std::string_view s) {
    uint8_t any = 0;
    for (char c : s) any |= static_cast<uint8_t>(c);
    return any < 0x80;
}

constexpr char32_t kIllFormed = 0xFFFFFFFF;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

bool is_trail(uint8_t b) { return (b & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 sequence at p[i], advancing i past
// it; kIllFormed and one byte for anything else (an overlong form, a
// surrogate, a value above U+10FFFF, a cut sequence). Skipping one byte at a
// time drops an ill-formed sequence byte by byte, as its trail bytes alone
// are ill-formed too.
char32_t decode_next(const uint8_t* p, size_t n, size_t& i) {
    const uint8_t lead = p[i];
    if (lead < 0x80) return p[i++];
    const uint8_t* const end = utf8_sequence_end(p + i, p + n);
    if (!end) {
        ++i;
        return kIllFormed;
    }
    const size_t length = static_cast<size_t>(end - (p + i));
    char32_t cp = lead & (0x7F >> length);  // the lead byte's value bits
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    i += length;
    return cp;
}

// The code point of the well-formed sequence that ends at p[end - 1], or
// kIllFormed.
char32_t decode_before(const uint8_t* p, size_t end) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_trail(p[start])) --start;
    size_t i = start;
    const char32_t cp = decode_next(p, end, i);
    return i == end ? cp : kIllFormed;
}

// Final sigma: a capital sigma lower-cases to the final form when a cased
// character comes before it and none after it, looking past case-ignorable
// characters (the text's ends and ill-formed bytes end the search). A
// character both cased and case-ignorable counts as case-ignorable.
bool cased_before(const uint8_t* p, size_t at) {
    while (at > 0) {
        const char32_t cp = decode_before(p, at);
        if (cp == kIllFormed) return false;
        const uint8_t flags = unicode::record_of(cp).flags;
        if (!(flags & unicode::kCaseIgnorable)) return (flags & unicode::kCased) != 0;
        at -= cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return false;
}

bool cased_after(const uint8_t* p, size_t n, size_t at) {
    while (at < n) {
        const char32_t cp = decode_next(p, n, at);
        if (cp == kIllFormed) return false;
        const uint8_t flags = unicode::record_of(cp).flags;
        if (!(flags & unicode::kCaseIgnorable)) return (flags & unicode::kCased) != 0;
    }
    return false;
}

void append_utf8(TokenList& out, char32_t cp) {
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(std::string_view(bytes, n));
}

// A lower-case character of a special mapping, classed as itself.
void append_lowered(TokenList& out, char32_t lowered) {
    const uint8_t flags = unicode::record_of(lowered).flags;
    if (flags & unicode::kLowerWhiteSpace) {
        out.end_word();
    } else if (flags & unicode::kLowerKeptInToken) {
        append_utf8(out, lowered);
    }
}

void append_special(const uint8_t* p, size_t n, size_t start, size_t end, char32_t cp, TokenList& out) {
    if (cp == kCapitalSigma) {
        const bool final = !cased_after(p, n, end) && cased_before(p, start);
        append_lowered(out, final ? kFinalSigma : kSmallSigma);
        return;
    }
    for (size_t m = 0; m < unicode::kFullLowerMappingCount; ++m) {
        const unicode::FullLowerMapping& mapping = unicode::kFullLowerMappings[m];
        if (mapping.cp != cp) continue;
        for (size_t k = 0; k < mapping.length; ++k) append_lowered(out, mapping.mapped[k]);
        return;
    }
}

// Lower-cases, splits and filters text with characters beyond ASCII in one
// pass: each character is classed as what it lower-cases to. Ill-formed
// bytes are neither kept nor white space.
void tokenize_unicode(std::string_view s, TokenList& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            switch (kAsciiClasses[c]) {
                case CharClass::Space: out.end_word(); break;
                case CharClass::Keep: out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c)); break;
                case CharClass::Drop: break;
            }
            ++i;
            continue;
        }
        const size_t start = i;
        const char32_t cp = decode_next(p, n, i);
        if (cp == kIllFormed) continue;
        const unicode::CharRecord& record = unicode::record_of(cp);
        if (record.flags & unicode::kSpecialLower) {
            append_special(p, n, start, i, cp, out);
        } else if (record.flags & unicode::kLowerWhiteSpace) {
            out.end_word();
        } else if (record.flags & unicode::kLowerKeptInToken) {
            if (record.lower_delta == 0) {
                out.append(s.substr(start, i - start));
            } else {
                append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(cp) + record.lower_delta));
            }
        }
    }
}

}  // namespace

void TokenList::append_ascii(std::string_view text, const char (&lowered)[128]) {
    const size_t start = chars_.size();
    chars_.resize(start + text.size());
    char* const base = chars_.data();
    char* out = base + start;
    size_t word_start = ends_.empty() ? 0 : ends_.back();
    for (const char c : text) {
        const char l = lowered[static_cast<unsigned char>(c)];
        if (l == ' ') {
            const size_t end = static_cast<size_t>(out - base);
            if (end > word_start) {
                ends_.push_back(end);
                word_start = end;
            }
        } else if (l != 0) {
            *out++ = l;
        }
    }
    chars_.resize(static_cast<size_t>(out - base));
}

void tokenize_into(std::string_view text, TokenList& out) {
    out.clear();
    if (is_ascii(text)) {
        out.append_ascii(text, kAsciiLowered.bytes);
    } else {
        tokenize_unicode(text, out);
    }
    out.end_word();
}

std::vector<std::string> tokenize(std::string_view text) {
    TokenList list;
    tokenize_into(text, list);
    std::vector<std::string> tokens;
    tokens.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) tokens.emplace_back(list[i]);
    return tokens;
}

}  // namespace kel
