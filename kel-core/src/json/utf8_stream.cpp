#include "json/utf8_stream.hpp"

#include "json/utf8_check.hpp"

namespace kel {
namespace {

// The length of the character that `lead` starts, as its bit pattern says;
// whether the character is valid is left to is_valid_utf8.
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Where the last, incomplete character of `s` starts, or s.size() if the
// last character is complete.
size_t incomplete_tail(std::string_view s) {
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        return sequence_length(c) > back ? s.size() - back : s.size();
    }
    return s.size();
}

}  // namespace

void Utf8StreamCheck::feed(std::string_view piece) {
    if (!valid_) return;
    if (!pending_.empty()) {
        // Complete the cut-off character from the new piece first.
        const size_t wanted = sequence_length(static_cast<unsigned char>(pending_[0])) - pending_.size();
        size_t taken = 0;
        while (taken < wanted && taken < piece.size() &&
               (static_cast<unsigned char>(piece[taken]) & 0xC0) == 0x80)
            ++taken;
        pending_.append(piece.substr(0, taken));
        piece.remove_prefix(taken);
        if (taken < wanted && piece.empty()) return;  // still cut off
        valid_ = is_valid_utf8(pending_);
        pending_.clear();
        if (!valid_) return;
    }
    const size_t cut = incomplete_tail(piece);
    valid_ = is_valid_utf8(piece.substr(0, cut));
    if (valid_) pending_.assign(piece.substr(cut));
}

}  // namespace kel
