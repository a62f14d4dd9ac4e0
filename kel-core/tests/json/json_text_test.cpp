/*
 * Exercises the JSON text writer, the canonical re-emitter and the shortest float digits. The
 * number tables fix where the writer switches from plain decimals, which end in ".0" when
 * integral, to exponent form, and show that non-finite values become null. The string tests put
 * each escaped byte at every offset and send it through both append_json_string and JsonWriter.
 * The writer tests cover separators and a reused buffer. The canonical tests parse and then
 * re-emit, and they refuse malformed or too-deep text. The last test checks shortest_decimal
 * against std::to_chars.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "json/json_canonical.hpp"
#include "json/json_text.hpp"
#include "json/shortest_float.hpp"

using namespace kel;

// The cases pin both switch points for doubles: 0.00001 stays plain while 0.000001 becomes "1e-6",
// and 1e15 stays plain while 1e16 becomes "1e+16". The widened 0.1f shows that a float cast to
// double gets the double's full shortest digits, not "0.1".
TEST(JsonText, Float64NumberText) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {0.0000025, "2.5e-6"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {12.5e3, "12500.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [v, want] : cases) {
        std::string s;
        // Each case starts from an empty string, so the result holds only the appended number.
        append_json_f64(s, v);
        EXPECT_EQ(s, want) << want;
    }
}

// Floats switch at other points than doubles: 1e12f stays plain but 1e13f becomes "1e+13", and
// 0.000001f stays plain but 1e-7 does not. 0.1f prints as "0.1" because the shortest digits are
// taken at float precision.
TEST(JsonText, Float32NumberText) {
    const std::vector<std::pair<float, std::string>> cases = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {0.000001f, "0.000001"},
        {0.0000001f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {-3.4028235e38f, "-3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [v, want] : cases) {
        std::string s;
        append_json_f32(s, v);
        EXPECT_EQ(s, want) << want;
    }
}

TEST(JsonText, StringEscapes) {
    std::string s;
    // The length 16 counts every byte of the literal, ending with the two bytes of a UTF-8 "é".
    append_json_string(s, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 16));
    EXPECT_EQ(s, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(JsonText, StringEscapesAtEveryPosition) {
    // Each byte that needs an escape, and a few that do not, at every offset
    // in runs of plain text, so that every position within the writer's
    // eight- and sixteen-byte steps (and the last, overlapping one) is covered.
    const std::vector<std::pair<char, std::string>> specials = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\u0000"}, {'\x1f', "\\u001f"},
        {'\x20', " "},    {'\x7f', "\x7f"},   {'\xe9', "\xe9"},  {'!', "!"},           {'#', "#"},
        {'[', "["},       {']', "]"},
    };
    for (const auto& [c, escaped] : specials) {
        for (size_t at = 0; at < 40; ++at) {
            // A tail of 0 puts the byte last in the text. Tails of 9 and 17 make the text run past
            // the next eight- and sixteen-byte steps after it.
            for (const size_t tail : {0, 1, 9, 17}) {
                // For example, at = 3, c = '"' and tail = 1 give the text aaa"b, which must come
                // out as "aaa\"b" with its surrounding quotes.
                std::string text(at, 'a');
                text.push_back(c);
                text.append(tail, 'b');
                const std::string want = "\"" + std::string(at, 'a') + escaped + std::string(tail, 'b') + "\"";
                std::string got;
                append_json_string(got, text);
                EXPECT_EQ(got, want) << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
                // The writer must give the same bytes as append_json_string for the same text.
                JsonWriter w;
                w.string(text);
                EXPECT_EQ(w.take(), want) << "writer, byte " << int(static_cast<unsigned char>(c)) << " at " << at;
            }
        }
    }
}

TEST(JsonText, WriterSeparatesMembersAndNestedValues) {
    JsonWriter w;
    // Commas are expected between array elements and between members, but not after a key, and an
    // empty object must come out as {}.
    w.begin_object().key("a").begin_array().integer(1).string("x").null().end_array();
    w.key("b").begin_object().end_object().key("c").boolean(true).end_object();
    EXPECT_EQ(w.take(), "{\"a\":[1,\"x\",null],\"b\":{},\"c\":true}");
}

TEST(JsonText, WriterStartsCleanOnARecycledBuffer) {
    // A long text given back leaves its bytes in the spare buffer; the next
    // writers must see none of them, however they grow.
    JsonWriter long_writer;
    long_writer.begin_array();
    for (int i = 0; i < 300; ++i) long_writer.string("filler text filler text");
    // take() hands over the 300-string text, and recycle_json_text keeps it so that later writers
    // can reuse its storage.
    recycle_json_text(long_writer.end_array().take());

    JsonWriter w;
    w.begin_object().key("k").string("v").end_object();
    EXPECT_EQ(w.take(), "{\"k\":\"v\"}");

    // Escapes that outgrow the room the plain text asked for, and a second
    // writer open at the same time.
    JsonWriter outer, inner;
    // The float 1e13f takes its exponent form here too, and UINT64_MAX is printed as a whole
    // integer.
    inner.begin_array().f64(0.5).f32(1e13f).integer(-7).unsigned_integer(18446744073709551615u).end_array();
    outer.begin_object().key("a").string(std::string(200, '\x01')).key("b").raw(inner.buffer()).end_object();
    std::string want = "{\"a\":\"";
    for (int i = 0; i < 200; ++i) want += "\\u0001";
    want += "\",\"b\":[0.5,1e+13,-7,18446744073709551615]}";
    EXPECT_EQ(outer.take(), want);
}

TEST(JsonCanonical, RewritesNumbersKeysAndWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" { \"b\" : 1 , \"a\" : [ 1.50 , 1e2 ] } ", "{\"a\":[1.5,100.0],\"b\":1}"},
        {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"123456789012345678901234", "1.2345678901234569e+23"},
        {"-0", "0"},
        {"-0.0", "-0.0"},
        {"\"\\u00e9\\n\"", "\"\xc3\xa9\\n\""},
        {"[true,false,null]", "[true,false,null]"},
    };
    for (const auto& [in, want] : cases) {
        auto v = parse_json(in);
        ASSERT_TRUE(v.has_value()) << in;
        EXPECT_EQ(canonical(*v), want) << in;
    }
}

TEST(JsonCanonical, RefusesMalformedAndTooDeepDocuments) {
    for (const std::string in : {"", "{", "[1,]", "{} {}", "abc", "\"\\ud800\"", "{\"a\":1}x"}) {
        std::string err;
        EXPECT_FALSE(parse_json(in, &err).has_value()) << in;
        EXPECT_FALSE(err.empty());
    }
    // Exactly kMaxJsonDepth nested arrays parse, and one more level is refused.
    EXPECT_TRUE(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).has_value());
    EXPECT_FALSE(parse_json(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')).has_value());
    // A million unclosed brackets must be refused as well.
    EXPECT_FALSE(parse_json(std::string(1000000, '[')).has_value());
}

TEST(JsonText, Float32DigitsAreThoseOfTheStandardShortestForm) {
    // The standard library's shortest scientific text is the reference: its
    // digits and exponent must come out of shortest_decimal unchanged.
    auto check = [](uint32_t bits) {
        const float v = std::bit_cast<float>(bits);
        if (!std::isfinite(v)) return;
        char sci[64];
        // The digits are taken from std::fabs(v), so the sign never reaches the digit string.
        const char* const end = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific).ptr;
        const char* const e = std::find(static_cast<const char*>(sci), end, 'e');
        std::string want(static_cast<const char*>(sci), e);
        std::erase(want, '.');
        // The scientific exponent is shifted so that the digits read as an integer. For example,
        // "1.25e+02" gives want = "125" and exponent 2 - 3 + 1 = 0, that is 125 × 10^0.
        const int want_exponent = std::stoi(std::string(e + 1, end)) - static_cast<int>(want.size()) + 1;
        const ShortestDecimal got = shortest_decimal(v);
        ASSERT_EQ(std::to_string(got.digits), want) << std::hex << bits;
        // For zero the exponent is not compared. Only its digits "0" are checked.
        if (got.digits != 0) {
            ASSERT_EQ(got.exponent, want_exponent) << std::hex << bits;
        }
    };
    // A fixed seed keeps the two million random bit patterns the same on every run. Patterns that
    // are NaN or infinity return early in check.
    std::mt19937 rng(3);
    for (int i = 0; i < 2'000'000; ++i) check(rng());
    // Near every power of two, where the gap below is half the gap above,
    // and among the smallest subnormals and the largest values.
    for (uint32_t biased = 0; biased < 255; ++biased)
        for (uint32_t fraction : {0u, 1u, 2u, 3u, 0x7FFFFEu, 0x7FFFFFu}) check(biased << 23 | fraction);
    // The lowest patterns are zero and the smallest subnormals.
    for (uint32_t bits = 0; bits < 100'000; ++bits) check(bits);
    // 0x7F7FFFFF is the largest finite float, and the loop counts down from it.
    for (uint32_t bits = 0x7F7FFFFF; bits > 0x7F7FFFFF - 100'000; --bits) check(bits);
    // Integers and short decimals, whose shortest forms have few digits.
    for (int i = 1; i < 100'000; ++i) {
        // Integers 1 to 99999 and their thousandths have short decimal forms.
        check(std::bit_cast<uint32_t>(static_cast<float>(i)));
        check(std::bit_cast<uint32_t>(static_cast<float>(i) / 1000.0f));
    }
}
