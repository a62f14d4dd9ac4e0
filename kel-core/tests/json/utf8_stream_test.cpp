/*
 * Checks that Utf8StreamCheck, fed a text in pieces, agrees with is_valid_utf8 run on the whole
 * text. The texts hold valid multi-byte characters, cut-off sequences, overlong forms, surrogates,
 * values above U+10FFFF, stray continuation bytes and five-byte forms. Each text is cut nowhere,
 * at each single place, and between every pair of bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/utf8_check.hpp"
#include "json/utf8_stream.hpp"

using namespace kel;

namespace {

// The cuts must rise and stay within the text. Each piece runs from the previous cut to the next,
// and finish() gives the verdict.
bool check_in_pieces(const std::string& text, const std::vector<size_t>& cuts) {
    Utf8StreamCheck check;
    size_t from = 0;
    for (size_t cut : cuts) {
        check.feed(std::string_view(text).substr(from, cut - from));
        from = cut;
    }
    check.feed(std::string_view(text).substr(from));
    return check.finish();
}

}  // namespace

TEST(Utf8StreamCheck, AgreesWithTheWholeTextCheckWhereverTheTextIsCut) {
    const std::vector<std::string> texts = {
        "",
        "plain ascii",
        "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80",  // 2, 3 and 4 byte characters
        "\xF0\x9F\x98\x80",
        "ab\xE2\x82",                 // cut off at the end
        "\xE2\x82" "a",               // cut off before ASCII
        "\xC0\xAF",                   // overlong
        "\xED\xA0\x80",               // surrogate
        "\xF4\x90\x80\x80",           // above U+10FFFF
        "\x80" "abc",                 // lone continuation byte
        "ab\xF0\x9F\x98\x80\x80",     // one continuation byte too many
        "\xF8\x88\x80\x80\x80",       // five-byte form
        std::string("a\0b", 3),       // NUL is text
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const bool whole = is_valid_utf8(text);
        EXPECT_EQ(check_in_pieces(text, {}), whole);
        // Cuts at 0 and at text.size() feed an empty piece first or last.
        for (size_t cut = 0; cut <= text.size(); ++cut) EXPECT_EQ(check_in_pieces(text, {cut}), whole) << cut;
        std::vector<size_t> every_byte;
        // One byte per feed splits every multi-byte character across calls.
        for (size_t i = 1; i < text.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(check_in_pieces(text, every_byte), whole);
    }
}
