#include "json/canonical_rewrite.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/canonical_tokens.hpp"
#include "json/json_canonical.hpp"
#include "json/json_text.hpp"

namespace kel {
namespace {

// A member written to the output: its key's opening quote at `begin`, its
// value ending at `end`.
struct Member {
    size_t begin;
    size_t key_size;
    size_t end;
};

// An open array or object; an object's members are those from `first_member`
// on, and `ordered` tells whether they came in ascending key order.
struct Level {
    bool object;
    bool ordered;
    size_t first_member;
};

// Reused from call to call, so that a rewrite allocates only while these
// grow past the largest document seen so far.
struct Scratch {
    std::vector<Member> members;
    std::vector<Level> levels;
    std::vector<uint32_t> order;
    std::string moved;
};

std::string_view key_of(const std::string& out, const Member& m) { return {out.data() + m.begin + 1, m.key_size}; }

// Puts the members of the object that ends the output in ascending key
// order; false when two keys are equal.
bool sort_members(std::string& out, const Member* members, size_t count, Scratch& s) {
    s.order.resize(count);
    for (uint32_t i = 0; i < count; ++i) s.order[i] = i;
    std::sort(s.order.begin(), s.order.end(), [&](uint32_t a, uint32_t b) {
        return compare_canonical_strings(key_of(out, members[a]), key_of(out, members[b])) < 0;
    });
    for (size_t i = 1; i < count; ++i)
        if (compare_canonical_strings(key_of(out, members[s.order[i - 1]]), key_of(out, members[s.order[i]])) == 0)
            return false;
    const size_t base = members[0].begin;
    s.moved.assign(out, base, members[count - 1].end - base);
    char* at = out.data() + base;
    for (size_t i = 0; i < count; ++i) {
        const Member& m = members[s.order[i]];
        if (i > 0) *at++ = ',';
        std::memcpy(at, s.moved.data() + (m.begin - base), m.end - m.begin);
        at += m.end - m.begin;
    }
    return true;
}

// A number token that is not in canonical form, written as the parser reads
// it: "-0" is the integer 0, every other such token a 64-bit float.
bool append_rewritten_number(std::string& out, std::string_view token) {
    if (token == "-0") {
        out.push_back('0');
        return true;
    }
    double v;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
    append_json_f64(out, v);
    return true;
}

bool has_literal(const uint8_t* p, const uint8_t* end, std::string_view word) {
    return static_cast<size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0;
}

thread_local Scratch scratch;

}  // namespace

bool append_canonical_direct(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* const end = p + text.size();
    const size_t start = out.size();
    Scratch& s = scratch;
    s.members.clear();
    s.levels.clear();

    const auto skip_white_space = [&] {
        while (p < end && is_json_white_space(*p)) ++p;
    };
    const auto append = [&](const uint8_t* from, const uint8_t* to) {
        out.append(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
    };
    // Writes an object key at `p` and its colon, noting whether it comes
    // after the key before it; equal keys are left to the parser.
    const auto member_key = [&](Level& object) {
        if (p == end || *p != '"') return false;
        const uint8_t* const body_end = canonical_string_body_end(p, end);
        if (!body_end) return false;
        s.members.push_back({out.size(), static_cast<size_t>(body_end - p - 1), 0});
        append(p, body_end + 1);
        p = body_end + 1;
        if (s.members.size() - object.first_member > 1) {
            const Member* last = &s.members.back();
            const int order = compare_canonical_strings(key_of(out, last[-1]), key_of(out, last[0]));
            if (order == 0) return false;
            if (order > 0) object.ordered = false;
        }
        skip_white_space();
        if (p == end || *p != ':') return false;
        ++p;
        out.push_back(':');
        return true;
    };
    const auto give_up = [&] {
        out.resize(start);
        return false;
    };

    for (;;) {
        // A value at `p`.
        skip_white_space();
        if (p == end) return give_up();
        switch (*p) {
            case '{':
            case '[': {
                if (s.levels.size() == kMaxJsonDepth) return give_up();
                const bool object = *p == '{';
                out.push_back(static_cast<char>(*p++));
                skip_white_space();
                if (p < end && *p == (object ? '}' : ']')) {
                    out.push_back(static_cast<char>(*p++));
                    break;
                }
                s.levels.push_back({object, true, s.members.size()});
                skip_white_space();
                if (object && !member_key(s.levels.back())) return give_up();
                continue;
            }
            case '"': {
                const uint8_t* const body_end = canonical_string_body_end(p, end);
                if (!body_end) return give_up();
                append(p, body_end + 1);
                p = body_end + 1;
                break;
            }
            case 'n':
            case 't':
            case 'f': {
                const std::string_view word = *p == 'n' ? "null" : *p == 't' ? "true" : "false";
                if (!has_literal(p, end, word)) return give_up();
                out += word;
                p += word.size();
                break;
            }
            default: {
                const NumberToken number = scan_number(p, end);
                if (!number.end) return give_up();
                const std::string_view token(reinterpret_cast<const char*>(p), static_cast<size_t>(number.end - p));
                if (is_canonical_number(token, number.floating)) {
                    out += token;
                } else if (!append_rewritten_number(out, token)) {
                    return give_up();
                }
                p = number.end;
            }
        }
        // After a value: close the levels it ends, then on to the next value.
        for (;;) {
            skip_white_space();
            if (s.levels.empty()) return p == end || give_up();
            if (p == end) return give_up();
            Level& level = s.levels.back();
            if (level.object) s.members.back().end = out.size();
            if (*p == ',') {
                ++p;
                out.push_back(',');
                skip_white_space();
                if (level.object && !member_key(level)) return give_up();
                break;
            }
            const char close = level.object ? '}' : ']';
            if (*p != close) return give_up();
            ++p;
            if (level.object) {
                const size_t count = s.members.size() - level.first_member;
                if (!level.ordered && !sort_members(out, s.members.data() + level.first_member, count, s))
                    return give_up();
                s.members.resize(level.first_member);
            }
            s.levels.pop_back();
            out.push_back(close);
        }
    }
}

}  // namespace kel
