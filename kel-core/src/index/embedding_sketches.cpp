#include "index/embedding_sketches.hpp"

namespace kel {

uint32_t EmbeddingSketches::take_place(uint64_t group) {
    Places& own = groups_[group];
    const bool large = ++own.sketches_ever > kPerBlock;
    Places& places = large ? own : shared_;
    if (places.free.empty()) {
        const uint32_t first = static_cast<uint32_t>(blocks_.size()) * kPerBlock;
        blocks_.push_back(std::make_unique_for_overwrite<EmbeddingSketch[]>(kPerBlock));
        owner_of_block_.push_back(large ? group : kShared);
        // Taken from the back: the block fills in address order.
        for (uint32_t k = kPerBlock; k > 0; --k) places.free.push_back(first + k - 1);
    }
    const uint32_t place = places.free.back();
    places.free.pop_back();
    return place;
}

void EmbeddingSketches::put(uint32_t idx, const float* embedding, uint64_t group) {
    if (idx >= place_of_slot_.size()) place_of_slot_.resize(size_t{idx} + 1, kNone);
    uint32_t& place = place_of_slot_[idx];
    if (place == kNone) {
        place = take_place(group);
        ++count_;
    }
    sketch_embedding(embedding, blocks_[place / kPerBlock][place % kPerBlock]);
}

void EmbeddingSketches::drop(uint32_t idx) {
    if (idx >= place_of_slot_.size() || place_of_slot_[idx] == kNone) return;
    const uint32_t place = place_of_slot_[idx];
    const uint64_t owner = owner_of_block_[place / kPerBlock];
    (owner == kShared ? shared_ : groups_[owner]).free.push_back(place);
    place_of_slot_[idx] = kNone;
    --count_;
}

size_t EmbeddingSketches::bytes() const {
    size_t free_places = shared_.free.capacity();
    for (const auto& [group, places] : groups_) free_places += places.free.capacity();
    return blocks_.size() * kPerBlock * sizeof(EmbeddingSketch) +
           blocks_.capacity() * (sizeof(blocks_[0]) + sizeof(uint64_t)) + place_of_slot_.capacity() * sizeof(uint32_t) +
           free_places * sizeof(uint32_t) + groups_.size() * (sizeof(Places) + 2 * sizeof(uint64_t));
}

}  // namespace kel
