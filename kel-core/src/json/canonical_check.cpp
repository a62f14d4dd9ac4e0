#include "json/canonical_check.hpp"

#include <cstdint>
#include <cstring>

#include "json/canonical_tokens.hpp"
#include "json/json_canonical.hpp"

namespace kel {
namespace {

bool has_literal(const uint8_t* p, const uint8_t* end, std::string_view word) {
    return static_cast<size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0;
}

// An open array or object; for an object, the body of its latest key.
struct Level {
    bool object;
    const char* key;
    size_t key_size;
};

}  // namespace

bool is_canonical_json(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* const end = p + text.size();
    // Left uninitialised: only the levels below `depth` are ever read.
    Level stack[kMaxJsonDepth];
    size_t depth = 0;

    // Reads an object key at `p`, which must sort strictly after the one
    // before it (duplicates keep only their last value), and its colon.
    const auto member_key = [&](Level& object) {
        if (p == end || *p != '"') return false;
        const uint8_t* const body_end = canonical_string_body_end(p, end);
        if (!body_end) return false;
        const auto* key = reinterpret_cast<const char*>(p + 1);
        const auto key_size = static_cast<size_t>(body_end - p - 1);
        if (object.key && compare_canonical_strings({object.key, object.key_size}, {key, key_size}) >= 0)
            return false;
        object.key = key;
        object.key_size = key_size;
        p = body_end + 1;
        if (p == end || *p != ':') return false;
        ++p;
        return true;
    };

    for (;;) {
        // A value at `p`.
        if (p == end) return false;
        switch (*p) {
            case '{':
            case '[': {
                if (depth == kMaxJsonDepth) return false;
                const bool object = *p == '{';
                ++p;
                if (p < end && *p == (object ? '}' : ']')) {
                    ++p;
                    break;
                }
                Level& level = stack[depth++];
                level = {object, nullptr, 0};
                if (object && !member_key(level)) return false;
                continue;
            }
            case '"':
                p = canonical_string_body_end(p, end);
                if (!p) return false;
                ++p;
                break;
            case 'n':
                if (!has_literal(p, end, "null")) return false;
                p += 4;
                break;
            case 't':
                if (!has_literal(p, end, "true")) return false;
                p += 4;
                break;
            case 'f':
                if (!has_literal(p, end, "false")) return false;
                p += 5;
                break;
            default: {
                const NumberToken number = scan_number(p, end);
                if (!number.end) return false;
                const std::string_view token(reinterpret_cast<const char*>(p), static_cast<size_t>(number.end - p));
                if (!is_canonical_number(token, number.floating)) return false;
                p = number.end;
            }
        }
        // After a value: close the levels it ends, then on to the next value.
        for (;;) {
            if (depth == 0) return p == end;
            if (p == end) return false;
            Level& level = stack[depth - 1];
            if (*p == ',') {
                ++p;
                if (level.object && !member_key(level)) return false;
                break;
            }
            if (*p != (level.object ? '}' : ']')) return false;
            ++p;
            --depth;
        }
    }
}

}  // namespace kel
