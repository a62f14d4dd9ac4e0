// The system's JSON text rules: string escapes, number text for 64-bit and
// 32-bit floats, and a compact writer. Callers write object keys in ascending
// byte order themselves (every result has a fixed key set).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel {

void append_json_string(std::string& out, std::string_view s);
// Shortest round-trip digits; plain decimal for exponents -5..15, else
// exponent form ("1e+16", "2.5e-6"); non-finite values are null.
void append_json_f64(std::string& out, double v);
// As above for binary32 values, plain decimal for exponents -6..12.
void append_json_f32(std::string& out, float v);

// The same number texts written to `out`, which must have room for
// kMaxJsonNumberChars; returns the end of the text.
inline constexpr size_t kMaxJsonNumberChars = 32;
char* write_json_f64(char* out, double v);
char* write_json_f32(char* out, float v);

// An object key written by the program itself: checked when compiled to need
// no escapes, so the writer copies it as is.
struct JsonKey {
    consteval JsonKey(const char* k) : text(k) {
        for (const char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') throw "a key that needs escapes";
    }
    std::string_view text;
};

class JsonWriter {
public:
    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }
    JsonWriter& key(JsonKey k) {
        comma();
        out_.push_back('"');
        out_ += k.text;
        out_ += "\":";
        after_key_ = true;
        return *this;
    }
    JsonWriter& string(std::string_view s) { return value([&] { append_json_string(out_, s); }); }
    JsonWriter& optional_string(const std::optional<std::string_view>& s) {
        return s ? string(*s) : null();
    }
    JsonWriter& integer(int64_t v) { return value([&] { append_decimal(v); }); }
    JsonWriter& unsigned_integer(uint64_t v) { return value([&] { append_decimal(v); }); }
    JsonWriter& f64(double v) { return value([&] { append_json_f64(out_, v); }); }
    JsonWriter& f32(float v) { return value([&] { append_json_f32(out_, v); }); }
    JsonWriter& boolean(bool b) { return value([&] { out_ += b ? "true" : "false"; }); }
    JsonWriter& null() { return value([&] { out_ += "null"; }); }
    // Text that is already compact JSON.
    JsonWriter& raw(std::string_view json) { return value([&] { out_ += json; }); }

    std::string& buffer() { return out_; }
    std::string take() { return std::move(out_); }

private:
    void comma() {
        if (need_comma_) out_.push_back(',');
        need_comma_ = false;
    }
    template <class F>
    JsonWriter& value(F&& f) {
        if (!after_key_) comma();
        after_key_ = false;
        f();
        need_comma_ = true;
        return *this;
    }
    JsonWriter& open(char c) {
        if (!after_key_) comma();
        after_key_ = false;
        out_.push_back(c);
        need_comma_ = false;
        return *this;
    }
    JsonWriter& close(char c) {
        out_.push_back(c);
        need_comma_ = true;
        return *this;
    }

    template <class Integer>
    void append_decimal(Integer v) {
        char digits[20];
        out_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }

    std::string out_;
    bool need_comma_ = false;
    bool after_key_ = false;
};

}  // namespace kel
