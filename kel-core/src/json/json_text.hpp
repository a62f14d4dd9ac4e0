// The system's JSON text rules: string escapes, number text for 64-bit and
// 32-bit floats, and a compact writer. Callers write object keys in ascending
// byte order themselves (every result has a fixed key set).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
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

// Writes one compact JSON text straight into a byte buffer. Results are
// written once per call, so the buffer is not allocated afresh each time:
// a writer starts from its thread's spare buffer, and the text it hands out
// can be given back with recycle_json_text() once it has been copied.
class JsonWriter {
public:
    JsonWriter();
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }
    JsonWriter& key(JsonKey k) {
        char* p = room(k.text.size() + 4);
        if (need_comma_) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, k.text.data(), k.text.size());
        p += k.text.size();
        *p++ = '"';
        *p++ = ':';
        commit(p);
        need_comma_ = false;
        after_key_ = true;
        return *this;
    }
    JsonWriter& string(std::string_view s) {
        separate();
        write_string(s);
        return *this;
    }
    JsonWriter& optional_string(const std::optional<std::string_view>& s) { return s ? string(*s) : null(); }
    JsonWriter& integer(int64_t v) { return number(v); }
    JsonWriter& unsigned_integer(uint64_t v) { return number(v); }
    JsonWriter& f64(double v) {
        separate();
        commit(write_json_f64(room(kMaxJsonNumberChars), v));
        return *this;
    }
    JsonWriter& f32(float v) {
        separate();
        commit(write_json_f32(room(kMaxJsonNumberChars), v));
        return *this;
    }
    JsonWriter& boolean(bool b) { return raw(b ? std::string_view("true") : std::string_view("false")); }
    JsonWriter& null() { return raw("null"); }
    // Text that is already compact JSON.
    JsonWriter& raw(std::string_view json) {
        separate();
        append(json);
        return *this;
    }

    // The text written so far.
    std::string_view buffer() const { return {data_, len_}; }
    std::string take();

private:
    // Room for n more bytes at the returned pointer; commit() keeps them.
    char* room(size_t n) {
        if (n > capacity_ - len_) grow(n);
        return data_ + len_;
    }
    void commit(const char* end) { len_ = static_cast<size_t>(end - data_); }
    void grow(size_t n);
    void append(std::string_view s) {
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        len_ += s.size();
    }
    // The comma before a value, unless it follows a key or opens a container.
    void separate() {
        if (need_comma_ && !after_key_) {
            *room(1) = ',';
            ++len_;
        }
        after_key_ = false;
        need_comma_ = true;
    }
    JsonWriter& open(char c) {
        separate();
        *room(1) = c;
        ++len_;
        need_comma_ = false;
        return *this;
    }
    JsonWriter& close(char c) {
        *room(1) = c;
        ++len_;
        need_comma_ = true;
        return *this;
    }
    template <class Integer>
    JsonWriter& number(Integer v) {
        separate();
        char* p = room(20);
        commit(std::to_chars(p, p + 20, v).ptr);
        return *this;
    }
    void write_string(std::string_view s);

    std::string buf_;  // bytes [0, len_) are the text; the rest is room
    size_t len_ = 0;
    // buf_'s bytes and size, kept beside it: a string with an inline buffer
    // tests which one it uses on every access, and writes are many and small.
    char* data_ = nullptr;
    size_t capacity_ = 0;
    void adopt_buffer() {
        data_ = buf_.data();
        capacity_ = buf_.size();
    }
    bool need_comma_ = false;
    bool after_key_ = false;
};

// Keeps a result text's buffer as this thread's spare for the next writer,
// when it is larger than the spare and not too large to keep.
void recycle_json_text(std::string&& text);

}  // namespace kel
