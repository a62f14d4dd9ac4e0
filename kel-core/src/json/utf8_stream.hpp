// UTF-8 validation of a text that arrives in pieces, which may split a
// character between them; the same rules as is_valid_utf8 on the whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kel {

class Utf8StreamCheck {
public:
    void feed(std::string_view piece);
    // True when everything fed so far, taken as the whole text, is UTF-8.
    bool finish() const { return valid_ && pending_.empty(); }

private:
    bool valid_ = true;
    std::string pending_;  // the start of a character cut off by the last piece
};

}  // namespace kel
