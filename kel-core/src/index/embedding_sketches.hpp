// The sketches (vector/embedding_sketch.hpp) of the embeddings that the
// rankings score, by slot. Sketches sit in fixed blocks of 64, so the store
// never moves them nor holds much more than their size while it grows; a
// freed place is reused by the next sketch.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vector/embedding_sketch.hpp"

namespace kel {

class EmbeddingSketches {
public:
    // Sketches the 768 floats at `embedding` for slot `idx`, replacing any
    // sketch the slot had.
    void put(uint32_t idx, const float* embedding);
    void drop(uint32_t idx);
    // Null when the slot has no sketch.
    const EmbeddingSketch* at(uint32_t idx) const {
        if (idx >= place_of_slot_.size() || place_of_slot_[idx] == kNone) return nullptr;
        const uint32_t place = place_of_slot_[idx];
        return &blocks_[place / kPerBlock][place % kPerBlock];
    }
    size_t count() const { return used_ - free_.size(); }
    // The memory the store holds, blocks and slot table included.
    size_t bytes() const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint32_t kPerBlock = 64;  // 48 KiB

    std::vector<std::unique_ptr<EmbeddingSketch[]>> blocks_;
    std::vector<uint32_t> place_of_slot_;  // kNone where the slot has none
    std::vector<uint32_t> free_;
    uint32_t used_ = 0;  // places handed out so far, the freed ones included
};

}  // namespace kel
