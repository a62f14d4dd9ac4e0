#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/canonical_check.hpp"
#include "json/canonical_rewrite.hpp"
#include "json/canonical_tokens.hpp"
#include "json/json_canonical.hpp"

using namespace kel;

namespace {

// What the check must agree with: the text parses and rewrites to itself.
bool rewrites_to_itself(const std::string& text) {
    const auto doc = parse_json(text);
    return doc && canonical(*doc) == text;
}

std::string nested(size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Texts near every rule of the canonical writer, each on both sides of it.
const std::vector<std::string>& tricky_texts() {
    static const std::vector<std::string> texts = {
        // literals, white space, trailing junk
        "null", "true", "false", "nul", "truex", " null", "null ", "[1, 2]", "{\"a\": 1}", "[1]x", "[1]]", "{}{}",
        "[]", "{}", "[[],{}]", "", "[", "{\"a\"}", "{\"a\":}", "[1,]", "{,}", "\"\"", "[\n]",
        // key order and duplicates
        "{\"a\":1,\"b\":2}", "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"a\":1,\"ab\":2}", "{\"ab\":1,\"a\":2}",
        "{\"B\":1,\"a\":2}", "{\"\":1,\"a\":2}", "{\"z\":{\"b\":1,\"a\":2}}", "{\"a\":[{\"y\":1,\"x\":2}],\"b\":0}",
        "{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":1,\"\xc3\xa9\":2}", "{\"\\u0001\":1,\"\\n\":2}", "{\"\\n\":1,\"\\u0001\":2}",
        "{\"\\\"\":1,\"#\":2}", "{\"#\":1,\"\\\"\":2}", "{\"\\\\\":1,\"]\":2}", "{\"a\\u0000\":1,\"a\":2}",
        "{\"a\":1,\"a\\u0000\":2}", "{\"\\u0000\":1,\"\\u0000\":2}",
        // string escapes
        "\"\\\"\\\\\\b\\t\\n\\f\\r\"", "\"\\/\"", "\"/\"", "\"\\u0001\\u001f\\u0000\"", "\"\\u001F\"", "\"\\u0008\"",
        "\"\\u0009\"", "\"\\u000a\"", "\"\\u000c\"", "\"\\u000d\"", "\"\\u000b\"", "\"\\u0020\"", "\"\\u0041\"",
        "\"\\u00e9\"", "\"\\x41\"", "\"\\u00\"", "\"\\u12", "\"\t\"", "\"\x7f\"", "\"abc", "\"\\",
        // \u sequences and surrogates
        "\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\xed\xa0\xbd\"",
        // invalid UTF-8 and NUL
        "\"\xc3\"", "\"\xc3(\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"",
        "\"caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf\"", std::string("\"a\0b\"", 5), std::string("1\0", 2),
        std::string("[1]\0[2]", 7), std::string("\0", 1),
        // integers
        "0", "-0", "01", "-01", "12", "-12", "+1", "18446744073709551615", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "9223372036854775808", "1e5", "1E5", "100000.0",
        // floats
        "1.0", "1.00", "1.5", "-0.0", "0.0", "-0.00", "0.1", "0.10000000000000001", "1e+16", "1e16", "1.0e+16",
        "1000000000000000.0", "1e+15", "0.00001", "1e-5", "0.000001", "1e-6", "2.5e-6", "2.5E-6", "25e-7",
        "1.7976931348623157e+308", "1e+309", "1e400", "-1e400", "5e-324", "4.9e-324", "2.2250738585072014e-308",
        "1e-400", "123456789012345.0", "1.", ".5", "1.e5", "1e", "1e+", "-", "0.30000000000000004",
        "18446744073709551616.0", "1.8446744073709552e+19", "-9.223372036854776e+18",
        "0.0000000000000000000000000000001000000000000000000000000000001",
        // in containers
        "[1.0,-0.0,1e+16,\"x\",null]", "[1.50]", "{\"n\":-0}", "{\"n\":1e5}",
        // shapes stored documents take: white space, members out of order, nested
        "{\"metric\": \"latency_ms\", \"value\": 12.5, \"run\": 3}", " {\n\t\"b\" : [ 1 , { \"d\":1, \"c\":2 } ] ,\r\"a\":null } ",
        "{\"c\":1,\"b\":2,\"a\":3,\"b\":4}", "{\"b\":{\"y\":1,\"x\":2},\"a\":{\"y\":1,\"y\":2}}",
        "{\"b\":1,\"a\":2} x", "{\"b\":1,\"a\":2,}", "{\"b\" 1}", "[1 2]", "\xef\xbb\xbf{}",
    };
    return texts;
}

}  // namespace

TEST(CanonicalCheck, AgreesWithTheRewriteOnTrickyTexts) {
    for (const std::string& text : tricky_texts()) {
        EXPECT_EQ(is_canonical_json(text), rewrites_to_itself(text)) << "text: " << text;
    }
}

TEST(CanonicalCheck, AcceptsEveryRewrite) {
    for (const std::string& text : tricky_texts()) {
        const auto doc = parse_json(text);
        if (!doc) continue;
        const std::string rewritten = canonical(*doc);
        EXPECT_TRUE(is_canonical_json(rewritten)) << "rewrite of " << text << ": " << rewritten;
    }
}

TEST(CanonicalRewrite, WritesWhatTheParserAndWriterWrite) {
    for (const std::string& text : tricky_texts()) {
        std::string out = "kept|";
        const bool rewritten = append_canonical_direct(out, text);
        const auto doc = parse_json(text);
        if (rewritten) {
            ASSERT_TRUE(doc.has_value()) << "text: " << text;
            EXPECT_EQ(out, "kept|" + canonical(*doc)) << "text: " << text;
        } else {
            EXPECT_EQ(out, "kept|") << "text: " << text;
        }
    }
}

TEST(CanonicalRewrite, HandlesTheUsualStoredShapes) {
    // Only these are left to the parser: the rewrite must take everything else.
    const std::vector<std::string> left_to_parser = {
        "{\"c\":1,\"b\":2,\"a\":3,\"b\":4}", "\"\\/\"", "\"\\u0041\"", "\"\\ud83d\\ude00\"", "\xef\xbb\xbf{}", "1e400",
    };
    const std::vector<std::string> taken = {
        "{\"metric\": \"latency_ms\", \"value\": 12.5, \"run\": 3}",
        " {\n\t\"b\" : [ 1 , { \"d\":1, \"c\":2 } ] ,\r\"a\":null } ",
        "{\"z\": -0, \"y\": 1E5, \"x\": 18446744073709551616, \"w\": 1.50, \"\\u0001\": \"caf\xc3\xa9\\n\"}",
    };
    for (const std::string& text : left_to_parser) {
        std::string out;
        EXPECT_FALSE(append_canonical_direct(out, text)) << text;
    }
    for (const std::string& text : taken) {
        std::string out;
        ASSERT_TRUE(append_canonical_direct(out, text)) << text;
        EXPECT_EQ(out, canonical(*parse_json(text))) << text;
    }
}

TEST(CanonicalCheck, NestingUpToTheParserLimit) {
    for (const std::string& inner : {std::string(), std::string("{}"), std::string("{\"a\":1}")}) {
        for (const size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1}) {
            const std::string text = nested(depth, inner);
            EXPECT_EQ(is_canonical_json(text), rewrites_to_itself(text)) << depth << " around " << inner;
            std::string out;
            EXPECT_EQ(append_canonical_direct(out, text), parse_json(text).has_value()) << depth << " around " << inner;
        }
    }
    // Objects open a level each, as arrays do.
    std::string objects;
    for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxJsonDepth, '}');
    EXPECT_TRUE(is_canonical_json(objects));
    EXPECT_FALSE(is_canonical_json("{\"a\":" + objects + "}"));
}

TEST(CanonicalCheck, ComparesDecodedStrings) {
    struct Case {
        std::string a, b;
        int sign;
    };
    const std::vector<Case> cases = {
        {"a", "b", -1},       {"a", "a", 0},          {"a", "ab", -1},        {"\\\"", "#", -1},
        {"\\\\", "]", -1},    {"\\u0001", "\\n", -1}, {"\\u001f", " ", -1},   {"a\\u0000", "a", 1},
        {"\\t", "\\t", 0},    {"\xc3\xa9", "z", 1},   {"\\r", "\\u000e", -1}, {"x\\\\", "x\\\"", 1},
    };
    for (const auto& [a, b, sign] : cases) {
        const int got = compare_canonical_strings(a, b);
        EXPECT_EQ((got > 0) - (got < 0), sign) << a << " vs " << b;
        const int back = compare_canonical_strings(b, a);
        EXPECT_EQ((back > 0) - (back < 0), -sign) << b << " vs " << a;
    }
}
