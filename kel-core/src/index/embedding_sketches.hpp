// The sketches (vector/embedding_sketch.hpp) of the embeddings that the
// rankings score, by slot. A ranking reads the sketches of a few groups
// (the insights of a workspace, say) in slot order, so a group's sketches
// are kept side by side: each group that has had more than a block's worth
// fills blocks of its own, in the order its sketches come; smaller groups
// share blocks. Blocks never move, so the store never holds much more than
// its sketches while it grows; a freed place is reused by the next sketch
// of the same group (or of any small group).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vector/embedding_sketch.hpp"

namespace kel {

class EmbeddingSketches {
public:
    // Sketches the 768 floats at `embedding` for slot `idx`, replacing any
    // sketch the slot had; `group` names the sketches to keep together.
    void put(uint32_t idx, const float* embedding, uint64_t group);
    void drop(uint32_t idx);
    // Null when the slot has no sketch.
    const EmbeddingSketch* at(uint32_t idx) const {
        if (idx >= place_of_slot_.size() || place_of_slot_[idx] == kNone) return nullptr;
        const uint32_t place = place_of_slot_[idx];
        return &blocks_[place / kPerBlock][place % kPerBlock];
    }
    size_t count() const { return count_; }
    // The memory the store holds: blocks, tables and free places.
    size_t bytes() const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint32_t kPerBlock = 16;  // 12 KiB
    static constexpr uint64_t kShared = UINT64_MAX;

    // A group's free places; the next one taken is the last.
    struct Places {
        uint64_t sketches_ever = 0;
        std::vector<uint32_t> free;
    };
    uint32_t take_place(uint64_t group);

    std::vector<std::unique_ptr<EmbeddingSketch[]>> blocks_;
    std::vector<uint64_t> owner_of_block_;  // a group, or kShared
    std::vector<uint32_t> place_of_slot_;  // kNone where the slot has none
    std::unordered_map<uint64_t, Places> groups_;
    Places shared_;
    size_t count_ = 0;
};

}  // namespace kel
