#include "json/json_canonical.hpp"

#include <algorithm>
#include <vector>

#include "json/canonical_check.hpp"
#include "json/canonical_rewrite.hpp"
#include "json/json_text.hpp"

namespace kel {
namespace {

// Builds the DOM through nlohmann's own DOM builder, refusing documents nested
// deeper than kMaxJsonDepth before they are built.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(JsonValue& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(JsonValue::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(JsonValue::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(JsonValue::number_float_t v, const JsonValue::string_t& s) { return dom_.number_float(v, s); }
    bool string(JsonValue::string_t& v) { return dom_.string(v); }
    bool binary(JsonValue::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(JsonValue::string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        fault_position_ = position;
        return false;
    }

    std::string error_;
    // 1-based byte position of a fault the parser reported, 0 for the depth limit.
    size_t fault_position_ = 0;

private:
    bool enter() {
        if (++depth_ > kMaxJsonDepth) {
            error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<JsonValue> dom_;
    size_t depth_ = 0;
};

// The parser's description of a NUL byte at `at`, with its line and column.
std::string nul_fault(std::string_view text, size_t at) {
    const std::string_view before = text.substr(0, at);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) +
           ": syntax error while parsing value - invalid character U+0000 (NUL)";
}

}  // namespace

std::optional<JsonValue> parse_json(std::string_view text, std::string* error) {
    JsonValue root;
    DepthLimitedBuilder builder(root);
    const bool ok = JsonValue::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    // The parser's lexer takes a NUL byte for the end of the input, so it
    // accepts a value followed by a NUL and anything at all. JSON never allows
    // a NUL, so the first one is the fault unless the parser stopped earlier.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos && (ok || builder.fault_position_ > nul)) {
        if (error) *error = nul_fault(text, nul);
        return std::nullopt;
    }
    if (!ok) {
        if (error) *error = builder.error_.empty() ? "invalid JSON" : builder.error_;
        return std::nullopt;
    }
    return root;
}

void append_canonical(std::string& out, const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::null: out += "null"; break;
        case JsonValue::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case JsonValue::value_t::number_integer: out += std::to_string(value.get<int64_t>()); break;
        case JsonValue::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); break;
        case JsonValue::value_t::number_float: append_json_f64(out, value.get<double>()); break;
        case JsonValue::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); break;
        case JsonValue::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const JsonValue& v : value) {
                if (!first) out.push_back(',');
                first = false;
                append_canonical(out, v);
            }
            out.push_back(']');
            break;
        }
        case JsonValue::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, k);
                out.push_back(':');
                append_canonical(out, v);
            }
            out.push_back('}');
            break;
        }
        default: out += "null"; break;  // binary values never come from JSON text
    }
}

std::string canonical(const JsonValue& value) {
    std::string out;
    append_canonical(out, value);
    return out;
}

std::optional<std::string_view> canonical_text(std::string_view text, std::string& scratch) {
    if (is_canonical_json(text)) return text;
    scratch.clear();
    if (append_canonical_direct(scratch, text)) return scratch;
    const auto doc = parse_json(text);
    if (!doc) return std::nullopt;
    append_canonical(scratch, *doc);
    return scratch;
}

}  // namespace kel
