/*
 * Checks that key_from_text accepts only the exact text key_text writes for a NodeKey:
 * NodeKey(<index>v<version>) with unsigned decimals that fit in 32 bits and have no sign, space,
 * extra part, case change or leading zero.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/node.hpp"

using namespace kel;

TEST(NodeKeyText, ReadsBackOnlyCanonicalTexts) {
    struct Case {
        const char* text;
        std::optional<NodeKey> want;
    };
    const std::vector<Case> cases = {
        {"NodeKey(1v1)", NodeKey{1, 1}},
        {"NodeKey(0v0)", NodeKey{0, 0}},
        {"NodeKey(12v3)", NodeKey{12, 3}},
        {"NodeKey(4294967295v4294967295)", NodeKey{4294967295u, 4294967295u}},
        {"NodeKey(4294967296v1)", std::nullopt},  // out of range
        {"NodeKey(01v1)", std::nullopt},          // leading zeros
        {"NodeKey(1v01)", std::nullopt},
        {"NodeKey(00v1)", std::nullopt},
        {"NodeKey(+1v1)", std::nullopt},
        {"NodeKey(-1v1)", std::nullopt},
        {"NodeKey( 1v1)", std::nullopt},
        {"NodeKey(1v1 )", std::nullopt},
        {"NodeKey(1v1) ", std::nullopt},
        {"NodeKey(1v1v1)", std::nullopt},
        {"NodeKey(v1)", std::nullopt},
        {"NodeKey(1v)", std::nullopt},
        {"NodeKey(1)", std::nullopt},
        {"NodeKey()", std::nullopt},
        {"nodekey(1v1)", std::nullopt},
        {"NodeKey(1V1)", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key_from_text(c.text), c.want) << c.text;
        // Each accepted text must also be what key_text prints, so parsing and printing undo each
        // other on these cases; rejected texts have no key to print.
        if (c.want) {
            EXPECT_EQ(key_text(*c.want), c.text);
        }
    }
}
