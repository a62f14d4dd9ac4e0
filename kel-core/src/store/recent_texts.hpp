// A decoder's cache of the shared texts it has met. Loads repeat a few
// workspace ids over very many nodes; a repeat is taken from here with one
// more hold, without the shared table's hash and lock.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "store/optional_text.hpp"

namespace kel {

class RecentTexts {
public:
    OptionalText get(std::string_view text) {
        uint32_t h = 2166136261u;  // FNV-1a: ids are short
        for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        OptionalText& slot = slots_[(h ^ (h >> 16)) % kSlots];
        if (slot.get() != text) slot = OptionalText(std::optional<std::string_view>(text));
        return slot;
    }

private:
    static constexpr size_t kSlots = 256;
    std::array<OptionalText, kSlots> slots_;
};

}  // namespace kel
