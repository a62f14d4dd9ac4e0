#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "json/query_parse.hpp"

using namespace kel;

namespace {

std::string fault_of(std::string_view text) {
    const auto result = parse_machine_query(text);
    const auto* fault = std::get_if<std::string>(&result);
    return fault ? *fault : "accepted";
}

}  // namespace

// Faults the parser reports without a position get one from the text: the end
// of the number token that overflowed, read as the JSON grammar reads it.
TEST(MachineQuery, NumberOverflowIsPlacedAtTheEndOfItsToken) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"action":"x","payload":1e400})", "number overflow parsing '1e400' at line 1 column 29"},
        {R"({"action":"x","payload":-1E+400})", "number overflow parsing '-1E+400' at line 1 column 31"},
        // The token ends before the second exponent; the parser stops at the
        // overflow before it sees the stray "e-7".
        {R"({"k":"-5e-7","action":"x","payload":67e3081e-7})", "number overflow parsing '67e3081' at line 1 column 43"},
        {"[\"x\",\n 0.5e999]", "number overflow parsing '0.5e999' at line 2 column 8"},
    };
    for (const auto& [text, fault] : cases) EXPECT_EQ(fault_of(text), fault) << text;
}

TEST(MachineQuery, NulByteIsRefusedWhereItStands) {
    const std::string query = R"({"action":"x","payload":1})";
    EXPECT_EQ(fault_of(query + std::string(1, '\0') + "junk"),
              "parse error at line 1, column 27: syntax error while parsing value - invalid character U+0000 (NUL)");
    const auto accepted = parse_machine_query(R"({"action":"x","payload":"a\u0000b"})");
    ASSERT_TRUE(std::holds_alternative<MachineQuery>(accepted));
    EXPECT_EQ(std::get<MachineQuery>(accepted).payload.get<std::string>(), std::string("a\0b", 3));
}
