#include "tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "slot_map.hpp"  // InternalFault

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

bool is_token_char(UChar32 cp) {
    constexpr uint32_t kNumeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & kNumeric) != 0;
}

CharClass classify(UChar32 cp) {
    if (u_isUWhiteSpace(cp)) return CharClass::Space;
    return is_token_char(cp) ? CharClass::Keep : CharClass::Drop;
}

// Classes of the Basic Multilingual Plane, looked up once: three property
// lookups per character cost more than the rest of the scan.
const std::array<CharClass, 0x10000>& bmp_classes() {
    static const auto* table = [] {
        auto* t = new std::array<CharClass, 0x10000>();
        for (UChar32 cp = 0; cp < 0x10000; ++cp) (*t)[cp] = classify(cp);
        return t;
    }();
    return *table;
}

bool is_ascii(std::string_view s) {
    uint8_t any = 0;
    for (char c : s) any |= static_cast<uint8_t>(c);
    return any < 0x80;
}

// Splits and filters lower-cased text. ASCII letters are lower-cased here as
// well, which makes the pass complete for pure ASCII text on its own.
void split_and_filter(std::string_view s, TokenList& out) {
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
        UChar32 cp;
        U8_NEXT(p, i, n, cp);
        if (cp < 0) continue;  // ill-formed bytes are neither space nor kept
        switch (cp < 0x10000 ? bmp_classes()[cp] : classify(cp)) {
            case CharClass::Space: out.end_word(); break;
            case CharClass::Keep: out.append(s.substr(start, i - start)); break;
            case CharClass::Drop: break;
        }
    }
}

void lower_case(std::string_view piece, std::string& out) {
    out.clear();
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(piece.size()));
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no mappings that belong to one language.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) throw InternalFault(std::string("lower-casing failed: ") + u_errorName(status));
}

// Whether lower-casing the text before and after a cut between the code
// points `before` and `after` separately gives the same as lower-casing it
// whole. Only final sigma looks at context, and its scans run across
// case-ignorable characters and stop at anything else.
bool is_exact_cut(UChar32 before, UChar32 after) {
    constexpr UChar32 kCapitalSigma = 0x03A3;
    const auto ignorable = [](UChar32 c) { return c < 0 || u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE); };
    if (after == kCapitalSigma || ignorable(after)) return false;
    if (!u_hasBinaryProperty(after, UCHAR_CASED)) return true;
    return before != kCapitalSigma && !ignorable(before);
}

// Length of the next piece of `rest`: everything when it fits, else up to the
// last exact cut within `max_piece` bytes, else (only a run made entirely of
// case-ignorables and capital sigmas has none) the last code point boundary.
size_t next_piece_length(std::string_view rest, size_t max_piece) {
    if (rest.size() <= max_piece) return rest.size();
    const auto* p = reinterpret_cast<const uint8_t*>(rest.data());
    const size_t n = rest.size();
    for (size_t cut = max_piece; cut > 0; --cut) {
        if (U8_IS_TRAIL(p[cut])) continue;
        UChar32 before, after;
        size_t i = cut;
        U8_NEXT(p, i, n, after);
        const int32_t back = static_cast<int32_t>(std::min<size_t>(cut, 4));  // a code point has at most 4 bytes
        int32_t j = back;
        U8_PREV(p + cut - back, 0, j, before);
        if (is_exact_cut(before, after)) return cut;
    }
    size_t cut = max_piece;
    while (cut > 0 && U8_IS_TRAIL(p[cut])) --cut;
    if (cut > 0) return cut;
    cut = max_piece;
    while (cut < n && U8_IS_TRAIL(p[cut])) ++cut;
    return cut;
}

}  // namespace

namespace detail {

void tokenize_in_pieces(std::string_view text, size_t max_piece, TokenList& out) {
    out.clear();
    std::string lowered;
    while (!text.empty()) {
        const size_t n = next_piece_length(text, max_piece);
        const std::string_view piece = text.substr(0, n);
        if (is_ascii(piece)) {
            out.append_ascii(piece, kAsciiLowered.bytes);
        } else {
            lower_case(piece, lowered);
            split_and_filter(lowered, out);
        }
        text.remove_prefix(n);
    }
    out.end_word();
}

std::vector<std::string> tokenize_in_pieces(std::string_view text, size_t max_piece) {
    TokenList list;
    tokenize_in_pieces(text, max_piece, list);
    std::vector<std::string> tokens;
    tokens.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) tokens.emplace_back(list[i]);
    return tokens;
}

}  // namespace detail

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

std::vector<std::string> tokenize(std::string_view text) {
    return detail::tokenize_in_pieces(text, std::numeric_limits<int32_t>::max());
}

void tokenize_into(std::string_view text, TokenList& out) {
    detail::tokenize_in_pieces(text, std::numeric_limits<int32_t>::max(), out);
}

}  // namespace kel
