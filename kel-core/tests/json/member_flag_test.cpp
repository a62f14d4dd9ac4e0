// Reading one member's flag without building the document gives what the
// parsed document gives, and refuses exactly the texts parse_json refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json_canonical.hpp"
#include "json/member_flag.hpp"

using namespace kel;

namespace {

// This is the reference reading. It gives nullopt when parse_json refuses the text. It gives true
// only for a top-level object whose "delivered" member is the boolean true. Every other document
// gives false.
std::optional<bool> through_the_document(std::string_view text) {
    const auto doc = parse_json(text);
    if (!doc) return std::nullopt;
    if (!doc->is_object()) return false;
    const auto it = doc->find("delivered");
    return it != doc->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

TEST(MemberFlag, AgreesWithTheParsedDocument) {
    // Counting the object, this is 512 levels and is accepted, while too_deep has 513 and is
    // refused. deep_ok still gives false because its top level is an array.
    const std::string deep_ok = std::string(511, '[') + "{\"delivered\":true}" + std::string(511, ']');
    const std::string too_deep = std::string(512, '[') + "{}" + std::string(512, ']');
    // The deep value sits beside the flag, so the whole text must be parsed to its depth limit
    // even after true is found.
    const std::string nested_deep = "{\"delivered\":true,\"x\":" + std::string(511, '[') + std::string(511, ']') + "}";
    const std::string nested_too_deep =
        "{\"delivered\":true,\"x\":" + std::string(512, '[') + std::string(512, ']') + "}";
    // The rows cover a key written with an escape, which matches, and a key in another case, which
    // does not. They also cover raw NUL bytes, both after the document and inside a string, which
    // are refused, and a number like 1e400 that overflows, which is refused too.
    const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
        {R"({"delivered":true})", true},
        {R"( {"a":1, "delivered" : true , "b":[false]} )", true},
        {R"({"delivered":false})", false},
        {R"({"delivered":1})", false},
        {R"({"delivered":"true"})", false},
        {R"({"delivered":null})", false},
        {R"({"delivered":{"delivered":true}})", false},
        {R"({"delivered":[true]})", false},
        {R"({"x":{"delivered":true}})", false},
        {R"([{"delivered":true}])", false},
        {R"({"delivered":true,"delivered":false})", false},  // the last repeat counts
        {R"({"delivered":false,"delivered":true})", true},
        {R"({"deliver\u0065d":true})", true},  // keys compare decoded
        {R"({"Delivered":true})", false},
        {R"(true)", false},
        {R"(5)", false},
        {R"("delivered")", false},
        {R"({})", false},
        {deep_ok, false},
        {nested_deep, true},
        {too_deep, std::nullopt},
        {nested_too_deep, std::nullopt},
        {R"({"delivered":true} x)", std::nullopt},
        {R"({"delivered":true,})", std::nullopt},
        {R"({"delivered":tru})", std::nullopt},
        {R"({"delivered":1e400})", std::nullopt},
        {std::string("{\"delivered\":true}\0", 19), std::nullopt},
        {std::string("{\"a\":\"\0\",\"delivered\":true}", 27), std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"{\"delivered\":true", std::nullopt},
        {"\xFF", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
        // Checking the reference first proves that each expected value in the table is what
        // parse_json gives.
        EXPECT_EQ(through_the_document(text), expected);  // the table itself
        EXPECT_EQ(json_member_is_true(text, "delivered"), expected);
    }
}
