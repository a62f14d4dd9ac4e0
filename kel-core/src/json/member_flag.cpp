#include "json/member_flag.hpp"

#include "json/json_canonical.hpp"

namespace kel {
namespace {

// Follows parse_json's parser event by event, so that it refuses the same
// texts (the parser's faults and the depth limit), and notes the value of
// each top-level member `name`.
class MemberFlag {
public:
    explicit MemberFlag(std::string_view name) : name_(name) {}

    bool null() { return value(false); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(JsonValue::number_integer_t) { return value(false); }
    bool number_unsigned(JsonValue::number_unsigned_t) { return value(false); }
    bool number_float(JsonValue::number_float_t, const JsonValue::string_t&) { return value(false); }
    bool string(JsonValue::string_t&) { return value(false); }
    bool binary(JsonValue::binary_t&) { return value(false); }
    bool start_object(std::size_t) {
        if (depth_ == 0) top_is_object_ = true;
        value(false);
        return enter();
    }
    bool key(JsonValue::string_t& k) {
        at_member_ = depth_ == 1 && k == name_;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        value(false);
        return enter();
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool member_is_true() const { return top_is_object_ && flag_; }

private:
    // A value: the member's own when it follows the member's key.
    bool value(bool is_true) {
        if (at_member_) flag_ = is_true;
        at_member_ = false;
        return true;
    }
    bool enter() { return ++depth_ <= kMaxJsonDepth; }

    std::string_view name_;
    size_t depth_ = 0;
    bool top_is_object_ = false;
    bool at_member_ = false;
    bool flag_ = false;
};

}  // namespace

std::optional<bool> json_member_is_true(std::string_view text, std::string_view name) {
    // parse_json refuses any text with a NUL byte.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    MemberFlag flag(name);
    if (!JsonValue::sax_parse(text.begin(), text.end(), &flag, nlohmann::detail::input_format_t::json, true))
        return std::nullopt;
    return flag.member_is_true();
}

}  // namespace kel
