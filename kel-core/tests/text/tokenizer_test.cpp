#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "text/tokenizer.hpp"

using namespace kel;
using Tokens = std::vector<std::string>;

TEST(Tokenizer, Cases) {
    const std::vector<std::pair<std::string, Tokens>> cases = {
        {"Hello, WORLD!", {"hello", "world"}},
        {"\"node_type\": \"Rule\"", {"nodetype", "rule"}},
        {"e-mail {\"msg\":", {"email", "msg"}},
        {"!!! --- ???", {}},
        {"", {}},
        {" \t\n a  \r\n\v\fb  ", {"a", "b"}},
        {"a a A", {"a", "a", "a"}},
        {"x1 2y 3.5", {"x1", "2y", "35"}},
        {"{\"Node_Type\": \"Rule\", \"line\": 1234}\tStep 42 of THE refactor ",
         {"nodetype", "rule", "line", "1234", "step", "42", "of", "the", "refactor"}},
        // U+001C..U+001F are not white space: they are dropped inside a word.
        {"a\x1f" "b", {"ab"}},
        // Unicode white space splits: U+00A0, U+3000, U+0085, U+2028, U+202F.
        {"a\u00A0b\u3000c\u0085d\u2028e\u202Ff", {"a", "b", "c", "d", "e", "f"}},
        // Zero-width space is not White_Space (and not kept).
        {"a\u200Bb", {"ab"}},
        // Final sigma: before white space, at the end, before a non-ignorable.
        {"ΟΔΟΣ ΣΑΣ", {"οδος", "σας"}},
        {"ΟΔΟΣ!", {"οδος"}},
        {"ΟΣΟ Σ", {"οσο", "σ"}},
        // Lower-casing sees the whole text before punctuation is dropped: "."
        // is case-ignorable (the sigma is not final), "_" is not (it is).
        {"ΟΔΟΣ.Α ΟΔΟΣ_Α", {"οδοσα", "οδοςα"}},
        // Full mappings: U+0130 becomes "i" + U+0307, and the mark is dropped.
        {"İx", {"ix"}},
        {"ǅ ẞ", {"ǆ", "ß"}},
        // Numeric categories Nd, Nl, No are kept (Nl lower-cases too).
        {"Ⅻ ½ ٣ ²", {"ⅻ", "½", "٣", "²"}},
        // Alphabetic spacing marks are kept, the virama (not Alphabetic) is not.
        {"हिन्दी", {"हिनदी"}},
        {"a😀b 😀", {"ab"}},
        {"東京 タワー", {"東京", "タワー"}},
        // Ill-formed UTF-8 is neither kept nor white space.
        {"a\xff" "b c\xe2\x82", {"ab", "c"}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tokenize(text), want) << text;
}

// The ASCII table of the tokenizer must agree with the Unicode properties.
TEST(Tokenizer, AsciiCharactersFollowTheUnicodeProperties) {
    for (UChar32 c = 0; c < 128; ++c) {
        const std::string text = std::string("a") + static_cast<char>(c) + "b";
        Tokens want;
        if (u_isUWhiteSpace(c)) {
            want = {"a", "b"};
        } else if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK)) {
            want = {std::string("a") + static_cast<char>(u_tolower(c)) + "b"};
        } else {
            want = {"ab"};
        }
        EXPECT_EQ(tokenize(text), want) << "character " << c;
    }
}
