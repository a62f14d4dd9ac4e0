// The full-text tokenizer shared by indexed documents and queries: lower-case
// the whole text (full mappings, final sigma), split at runs of White_Space,
// and keep only the Alphabetic and numeric (Nd, Nl, No) characters of each
// word. No stemming, stop words or minimum length; repeats are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

std::vector<std::string> tokenize(std::string_view text);

// The tokens of one text back to back in one buffer. Reused from text to
// text, it spares the allocations of a vector of strings on every insert.
class TokenList {
public:
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](size_t i) const {
        const size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(chars_).substr(begin, ends_[i] - begin);
    }
    void clear() {
        chars_.clear();
        ends_.clear();
    }
    // Bytes held for reuse.
    size_t capacity_bytes() const { return chars_.capacity() + ends_.capacity() * sizeof(size_t); }

    // Building: characters go to the current word; end_word() closes it
    // unless it is empty.
    void push_back(char c) { chars_.push_back(c); }
    void append(std::string_view s) { chars_.append(s); }
    void end_word() {
        if (chars_.size() > (ends_.empty() ? 0 : ends_.back())) ends_.push_back(chars_.size());
    }
    // Splits and filters pure ASCII text: `lowered[c]` is the byte a kept
    // character c becomes, 0 for a dropped one, ' ' for white space. The
    // text's bytes are written in one pass with no check per byte, since
    // the tokens never outgrow the text.
    void append_ascii(std::string_view text, const char (&lowered)[128]);

private:
    std::string chars_;
    std::vector<size_t> ends_;  // one past each token's last byte
};

// tokenize(text), into `out` (cleared first).
void tokenize_into(std::string_view text, TokenList& out);

}  // namespace kel
