// A decoder's cache of the shared texts it has met. Loads repeat a few
// workspace ids over very many nodes. A repeat is recognised by a copy kept
// here and handed out from holds taken many at a time, so that it touches
// neither the shared table nor the stored text, whose line the thread
// listing the decoded nodes is reading.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/optional_text.hpp"

namespace kel {

class RecentTexts {
public:
    RecentTexts() = default;
    RecentTexts(const RecentTexts&) = delete;
    RecentTexts& operator=(const RecentTexts&) = delete;
    ~RecentTexts() {
        for (Entry& e : entries_) e.drop_spares();
    }

    OptionalText get(std::string_view text) {
        uint32_t h = 2166136261u;  // FNV-1a: ids are short
        for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        Entry& e = entries_[(h ^ (h >> 16)) % kEntries];
        if (!e.held.has_value() || e.text != text) {
            e.drop_spares();
            e.held = OptionalText(std::optional<std::string_view>(text));
            e.text = text;
        }
        if (e.spares == 0) {
            retain_shared_text(e.held.shared(), kHoldsAtOnce);
            e.spares = kHoldsAtOnce;
        }
        --e.spares;
        return OptionalText::adopt(e.held.shared());
    }

private:
    static constexpr size_t kEntries = 256;
    static constexpr uint32_t kHoldsAtOnce = 1024;

    struct Entry {
        std::string text;
        OptionalText held;    // the entry's own hold, kept while spares remain
        uint32_t spares = 0;  // holds taken and not yet handed out
        void drop_spares() {
            if (spares) drop_extra_holds(held.shared(), spares);
            spares = 0;
        }
    };
    std::array<Entry, kEntries> entries_;
};

}  // namespace kel
