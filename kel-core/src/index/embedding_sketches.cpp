#include "index/embedding_sketches.hpp"

namespace kel {

void EmbeddingSketches::put(uint32_t idx, const float* embedding) {
    if (idx >= place_of_slot_.size()) place_of_slot_.resize(size_t{idx} + 1, kNone);
    uint32_t place = place_of_slot_[idx];
    if (place == kNone) {
        if (!free_.empty()) {
            place = free_.back();
            free_.pop_back();
        } else {
            if (used_ % kPerBlock == 0) blocks_.push_back(std::make_unique<EmbeddingSketch[]>(kPerBlock));
            place = used_++;
        }
        place_of_slot_[idx] = place;
    }
    sketch_embedding(embedding, blocks_[place / kPerBlock][place % kPerBlock]);
}

void EmbeddingSketches::drop(uint32_t idx) {
    if (idx >= place_of_slot_.size() || place_of_slot_[idx] == kNone) return;
    free_.push_back(place_of_slot_[idx]);
    place_of_slot_[idx] = kNone;
}

size_t EmbeddingSketches::bytes() const {
    return blocks_.size() * kPerBlock * sizeof(EmbeddingSketch) + blocks_.capacity() * sizeof(blocks_[0]) +
           place_of_slot_.capacity() * sizeof(uint32_t) + free_.capacity() * sizeof(uint32_t);
}

}  // namespace kel
