// The tokenizer's generated Unicode tables against ICU: every code point, in
// texts that show its lower-case mapping, its class and its part in the
// final-sigma context, and random texts mixing the characters with special
// rules, must give the same tokens.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "text/icu_reference_tokenizer.hpp"
#include "text/tokenizer.hpp"
#include "text/unicode_tables.hpp"

using kel::testing::icu_reference_tokenize;

namespace {

// UTF-8 bytes of a code point; a surrogate gets the (ill-formed) three-byte
// form of its value.
std::string encode(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

std::string show(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", c);
        out += hex;
    }
    return out;
}

}  // namespace

TEST(UnicodeTables, AreOfIcusUnicodeVersion) {
    const std::string ours = kel::unicode::kVersion;
    const std::string icu = U_UNICODE_VERSION;
    EXPECT_EQ(ours.substr(0, icu.size()), icu) << "the oracle must know the same Unicode version";
}

TEST(Tokenizer, EveryCodePointTokenizesAsWithIcu) {
    // Alone; between letters (class and mapping); before a sigma that follows
    // a letter, and after one (whether it is cased or case-ignorable, seen
    // from either side of the sigma); between white space.
    const std::string sigma = encode(0x03A3), alpha = encode(0x0391);
    const std::vector<std::pair<std::string, std::string>> contexts = {
        {"", ""}, {"a", "b"}, {alpha, sigma}, {alpha + sigma, ""}, {alpha + sigma, "a"}, {" ", " "},
    };
    size_t mismatches = 0;
    for (uint32_t cp = 0; cp < kel::unicode::kCodePointLimit; ++cp) {
        const std::string c = encode(cp);
        for (const auto& [before, after] : contexts) {
            const std::string text = before + c + after;
            const auto want = icu_reference_tokenize(text);
            if (kel::tokenize(text) != want && ++mismatches <= 20) {
                ADD_FAILURE() << "U+" << std::hex << cp << " in " << show(text);
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Every lead byte with every second byte and a few endings: well-formed
// sequences, overlong forms, surrogates, values above U+10FFFF and cut
// sequences, read forwards and (before a sigma) backwards.
TEST(Tokenizer, EveryByteSequenceDecodesAsWithIcu) {
    const std::string sigma = encode(0x03A3), alpha = encode(0x0391);
    const std::vector<std::pair<std::string, std::string>> contexts = {
        {"a", "b"}, {alpha + sigma, ""}, {alpha, sigma}};
    const std::vector<std::string> endings = {"", "\x80", "\xbf\x80", "\x80\x80\x80", "A"};
    size_t mismatches = 0;
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (int second = 0; second <= 0xFF; ++second) {
            for (const std::string& ending : endings) {
                const std::string bytes = std::string{static_cast<char>(lead), static_cast<char>(second)} + ending;
                for (const auto& [before, after] : contexts) {
                    const std::string text = before + bytes + after;
                    if (kel::tokenize(text) != icu_reference_tokenize(text) && ++mismatches <= 20) {
                        ADD_FAILURE() << show(text);
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(Tokenizer, MixedTextsTokenizeAsWithIcu) {
    const std::vector<std::string> texts = {
        "ΟΔΟΣ ΣΑΣ,ΟΔΟΣ.Α ΟΔΟΣ_Α {\"ΚΛΕΙΔΙ\":[1,2]} İstanbul ÀÉÎ",
        "abcΣ1ΣdefΣ\"Σ,Σ ghi ΑΣ'Α ΑΣ''Α",
        "東京タワー123東京 ½½ ΣΑΣ",
        "ΑΣ\xff" "b Α\xffΣ ΑΣ\xe2\x82 \xce\xa3",
    };
    for (const std::string& text : texts) EXPECT_EQ(kel::tokenize(text), icu_reference_tokenize(text)) << text;

    // Random texts of characters with context rules, cased and case-ignorable
    // ones (some both), white space, marks, ill-formed bytes and others.
    const std::vector<std::string> pieces = {
        "\u03A3", "\u03C3", "\u0391", "a", "Z", ".", "'", "_", " ", "\u00A0", "\u0130", "\u0345", "\u0307",
        "\u01C5", "\u00AD", "\u2019", "\u1E9E", "\u05B0", "\U0001D400", "\U0001F600", "1", "\u00BD", "\u2167",
        "\u6771", "\xff", "\xe2\x82", "\xce", "\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf",
    };
    std::mt19937 rng(20261213);
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        const size_t length = rng() % 12;
        for (size_t k = 0; k < length; ++k) text += pieces[rng() % pieces.size()];
        ASSERT_EQ(kel::tokenize(text), icu_reference_tokenize(text)) << show(text);
    }
}
