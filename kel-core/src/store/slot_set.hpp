// A set of slot indices walked in ascending order: a sorted array of 64-slot
// words, each with the bit mask of its members. Dense sets cost a bit per
// slot, sparse ones two words per member; adding to a word that already
// exists moves nothing, and walks touch only the words that hold members.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace kel {

class SlotSet {
public:
    void insert(uint32_t idx) {
        const auto it = word_at(idx / kBits);
        if (it != words_.end() && it->index == idx / kBits) {
            it->bits |= bit(idx);
        } else {
            words_.insert(it, Word{idx / kBits, bit(idx)});
        }
    }
    void erase(uint32_t idx) {
        const auto it = word_at(idx / kBits);
        if (it == words_.end() || it->index != idx / kBits) return;
        it->bits &= ~bit(idx);
        if (it->bits == 0) words_.erase(it);
    }
    bool contains(uint32_t idx) const {
        const auto it = std::lower_bound(words_.begin(), words_.end(), idx / kBits,
                                         [](const Word& w, uint32_t index) { return w.index < index; });
        return it != words_.end() && it->index == idx / kBits && (it->bits & bit(idx));
    }
    bool empty() const { return words_.empty(); }

    // Appends to `out`, ascending, the members of the union of the sets
    // (null pointers stand for empty sets).
    template <class... Sets>
    static void append_union(std::vector<uint32_t>& out, const Sets*... sets) {
        constexpr size_t kSets = sizeof...(Sets);
        const SlotSet* all[kSets] = {sets...};
        size_t at[kSets] = {};
        while (true) {
            uint32_t index = UINT32_MAX;
            bool any = false;
            for (size_t k = 0; k < kSets; ++k) {
                if (!all[k] || at[k] == all[k]->words_.size()) continue;
                index = std::min(index, all[k]->words_[at[k]].index);
                any = true;
            }
            if (!any) return;
            uint64_t bits = 0;
            for (size_t k = 0; k < kSets; ++k) {
                if (!all[k] || at[k] == all[k]->words_.size() || all[k]->words_[at[k]].index != index) continue;
                bits |= all[k]->words_[at[k]++].bits;
            }
            append_bits(index, bits, out);
        }
    }

    void append_to(std::vector<uint32_t>& out) const {
        for (const Word& w : words_) append_bits(w.index, w.bits, out);
    }

private:
    static constexpr uint32_t kBits = 64;
    struct Word {
        uint32_t index;  // slot index / 64
        uint64_t bits;   // bit k: slot index * 64 + k
    };

    static uint64_t bit(uint32_t idx) { return uint64_t{1} << (idx % kBits); }
    static void append_bits(uint32_t index, uint64_t bits, std::vector<uint32_t>& out) {
        for (; bits; bits &= bits - 1) out.push_back(index * kBits + static_cast<uint32_t>(std::countr_zero(bits)));
    }
    std::vector<Word>::iterator word_at(uint32_t index) {
        return std::lower_bound(words_.begin(), words_.end(), index,
                                [](const Word& w, uint32_t i) { return w.index < i; });
    }

    std::vector<Word> words_;
};

}  // namespace kel
