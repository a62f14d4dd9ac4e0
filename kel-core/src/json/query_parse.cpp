#include "json/query_parse.hpp"

#include <optional>

namespace kel {
namespace {

constexpr std::string_view kQueryShape = "struct MockQuery";

// The parser's own message without its internal error-code tag.
std::string_view without_code_tag(std::string_view message) {
    if (!message.starts_with('[')) return message;
    const size_t close = message.find("] ");
    return close == std::string_view::npos ? message : message.substr(close + 2);
}

// Positions inside a text that already parsed as JSON, so the scanner needs
// no error handling; it is iterative, as the text may be nested deeply.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view t, size_t pos) {
    while (pos < t.size() && is_ws(t[pos])) ++pos;
    return pos;
}

size_t string_end(std::string_view t, size_t pos) {  // pos at the opening quote
    for (++pos; t[pos] != '"'; ++pos) {
        if (t[pos] == '\\') ++pos;
    }
    return pos + 1;
}

size_t value_end(std::string_view t, size_t pos) {
    if (t[pos] == '"') return string_end(t, pos);
    if (t[pos] != '{' && t[pos] != '[') {
        while (pos < t.size() && !is_ws(t[pos]) && t[pos] != ',' && t[pos] != ']' && t[pos] != '}') ++pos;
        return pos;
    }
    size_t depth = 0;
    while (true) {
        const char c = t[pos];
        if (c == '"') {
            pos = string_end(t, pos);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return pos + 1;
        ++pos;
    }
}

// "at line L column C" for the last byte before `end`.
std::string position(std::string_view t, size_t end) {
    const size_t at = end == 0 ? 0 : end - 1;
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at; ++i) {
        if (t[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

std::string kind_of(const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::value_t::null: return "null";
        case JsonValue::value_t::boolean: return "boolean `" + canonical(v) + "`";
        case JsonValue::value_t::number_integer:
        case JsonValue::value_t::number_unsigned: return "integer `" + canonical(v) + "`";
        case JsonValue::value_t::number_float: return "floating point `" + canonical(v) + "`";
        case JsonValue::value_t::string: return "string " + canonical(v);
        case JsonValue::value_t::array: return "sequence";
        default: return "map";
    }
}

std::string wrong_type(const JsonValue& v, std::string_view expected, std::string_view t, size_t end) {
    return "invalid type: " + kind_of(v) + ", expected " + std::string(expected) + position(t, end);
}

// End of the value of the last "action" member of the top-level object (the
// one the parsed object keeps), or of the first element of the top-level array.
size_t action_end(std::string_view t, bool is_object) {
    size_t pos = skip_ws(t, skip_ws(t, 0) + 1);
    if (!is_object) return value_end(t, pos);
    size_t found = 0;
    while (t[pos] != '}') {
        const size_t key_end = string_end(t, pos);
        const auto key = parse_json(t.substr(pos, key_end - pos));
        pos = skip_ws(t, skip_ws(t, key_end) + 1);  // past the colon
        const size_t end = value_end(t, pos);
        if (key && *key == "action") found = end;
        pos = skip_ws(t, end);
        if (t[pos] == ',') pos = skip_ws(t, pos + 1);
    }
    return found;
}

bool is_digit(std::string_view t, size_t pos) { return pos < t.size() && t[pos] >= '0' && t[pos] <= '9'; }

// End of the number token at `pos` as the JSON grammar reads it, which is
// where the parser's own scan of it ends: "1e5e-7" holds the token "1e5".
size_t number_end(std::string_view t, size_t pos) {
    const auto skip_digits = [&] {
        while (is_digit(t, pos)) ++pos;
    };
    if (t[pos] == '-') ++pos;
    if (pos < t.size() && t[pos] == '0') {
        ++pos;
    } else {
        skip_digits();
    }
    if (pos < t.size() && t[pos] == '.' && is_digit(t, pos + 1)) {
        ++pos;
        skip_digits();
    }
    if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
        size_t exponent = pos + 1;
        if (exponent < t.size() && (t[exponent] == '+' || t[exponent] == '-')) ++exponent;
        if (is_digit(t, exponent)) {
            pos = exponent;
            skip_digits();
        }
    }
    return pos;
}

// Where parsing stopped on a fault that the parser reports without a
// position: nesting beyond the depth limit, or a number out of range (named
// in the message between quotes). The text before that point is valid JSON.
std::optional<size_t> unpositioned_fault_end(std::string_view t, std::string_view message) {
    const size_t quote = message.find('\'');
    const std::string_view token =
        quote == std::string_view::npos ? std::string_view() : message.substr(quote + 1, message.rfind('\'') - quote - 1);
    size_t depth = 0;
    for (size_t pos = 0; pos < t.size();) {
        const char c = t[pos];
        if (c == '"') {
            for (++pos; pos < t.size() && t[pos] != '"'; ++pos) {
                if (t[pos] == '\\') ++pos;
            }
            ++pos;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth) return pos + 1;
            ++pos;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = pos;
            pos = number_end(t, pos);
            if (!token.empty() && t.substr(start, pos - start) == token) return pos;
        } else {
            if (c == '}' || c == ']') --depth;
            ++pos;
        }
    }
    return std::nullopt;
}

// The parser quotes the token it stopped in, which may be most of the text.
std::string with_short_excerpt(std::string_view description) {
    constexpr std::string_view kLastRead = "; last read: '";
    constexpr size_t kExcerptBytes = 64;
    const size_t at = description.find(kLastRead);
    if (at == std::string_view::npos || description.size() - at - kLastRead.size() <= kExcerptBytes + 1) {
        return std::string(description);
    }
    size_t cut = at + kLastRead.size() + kExcerptBytes;
    while ((static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
    return std::string(description.substr(0, cut)) + "...'";
}

std::string parse_fault(std::string_view t, std::string_view message) {
    std::string description = with_short_excerpt(without_code_tag(message));
    if (description.find(" line ") != std::string::npos) return description;
    if (const auto end = unpositioned_fault_end(t, description)) description += position(t, *end);
    return description;
}

// The query's two fields, or the description of why the text is not a query.
std::variant<MachineQuery, std::string> read_query(JsonValue& doc, std::string_view text) {
    const size_t doc_end = value_end(text, skip_ws(text, 0));
    if (doc.is_object()) {
        const auto action = doc.find("action");
        if (action != doc.end() && !action->is_string()) {
            return wrong_type(*action, "a string", text, action_end(text, true));
        }
        if (action == doc.end()) return "missing field `action`" + position(text, doc_end);
        const auto payload = doc.find("payload");
        if (payload == doc.end()) return "missing field `payload`" + position(text, doc_end);
        return MachineQuery{action->get<std::string>(), std::move(*payload)};
    }
    if (doc.is_array()) {
        if (!doc.empty() && !doc[0].is_string()) return wrong_type(doc[0], "a string", text, action_end(text, false));
        if (doc.size() != 2) {
            return "invalid length " + std::to_string(doc.size()) + ", expected " + std::string(kQueryShape) +
                   " with 2 elements" + position(text, doc_end);
        }
        return MachineQuery{doc[0].get<std::string>(), std::move(doc[1])};
    }
    return wrong_type(doc, kQueryShape, text, doc_end);
}

}  // namespace

std::variant<MachineQuery, std::string> parse_machine_query(std::string_view text) {
    // The parser would step over a byte order mark; a query is plain JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return "syntax error while parsing value - byte order mark before the value at line 1 column 1";
    }
    std::string parse_error;
    auto doc = parse_json(text, &parse_error);
    if (!doc) return parse_fault(text, parse_error);
    return read_query(*doc, text);
}

}  // namespace kel
