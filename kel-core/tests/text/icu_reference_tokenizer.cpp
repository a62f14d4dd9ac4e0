/*
 * Lower-cases the whole UTF-8 text with ICU's root-locale case mapping, then walks it one code
 * point at a time. White space ends a word, alphabetic characters and digit, letter-number and
 * other-number characters are kept, and every other character is dropped without splitting a word.
 */
#include "text/icu_reference_tokenizer.hpp"

#include <stdexcept>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kel::testing {

std::vector<std::string> icu_reference_tokenize(std::string_view text) {
    // "" is the root locale: no mappings that belong to one language.
    std::string lowered;
    icu::StringByteSink<std::string> sink(&lowered, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                              status);
    // A failed mapping throws with ICU's error name instead of returning partial tokens.
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));

    std::vector<std::string> tokens;
    std::string word;
    // end_word clears word after the move, so the next word starts empty.
    const auto end_word = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        word.clear();
    };
    const auto* p = reinterpret_cast<const uint8_t*>(lowered.data());
    const int32_t n = static_cast<int32_t>(lowered.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 cp;
        U8_NEXT(p, i, n, cp);
        // U8_NEXT has already moved i past the ill-formed bytes, so skipping them cannot stall the
        // loop and does not end a word.
        if (cp < 0) continue;  // ill-formed bytes are neither space nor kept
        if (u_isUWhiteSpace(cp)) {
            end_word();
        } else if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
                   (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0) {
            // A kept character is copied as its own lowered bytes, from start up to the new i.
            word.append(lowered, static_cast<size_t>(start), static_cast<size_t>(i - start));
        }
    }
    end_word();
    return tokens;
}

}  // namespace kel::testing
