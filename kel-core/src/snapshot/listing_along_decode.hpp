// Lists the nodes of a large binary load in fresh payload, record and
// retrieval indexes on a second thread while the decoder is still filling
// later slots, so that building the indexes overlaps decoding instead of
// following it. The decoder fills its slot vector in place (it never
// regrows), announces every finished stretch of slots, and stops the worker
// before the slots can be freed: no thread outlives the decode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "index/payload_index.hpp"
#include "index/record_index.hpp"
#include "index/record_keys.hpp"
#include "index/retrieval_index.hpp"
#include "snapshot/read_ahead.hpp"
#include "store/node.hpp"
#include "store/slot_map.hpp"

namespace kel {

class ListingAlongDecode {
public:
    using Slot = SlotMap<Node>::Slot;
    // Below this many slots a second thread costs more than it saves.
    static constexpr size_t kDefaultMinSlots = size_t{1} << 14;

    explicit ListingAlongDecode(size_t min_slots = kDefaultMinSlots) : min_slots_(min_slots) {}
    ~ListingAlongDecode() { abandon(); }
    ListingAlongDecode(const ListingAlongDecode&) = delete;
    ListingAlongDecode& operator=(const ListingAlongDecode&) = delete;

    // The decoder is about to fill `total` slots at `slots` without moving
    // them. False when no worker runs (too few slots, or no thread to be
    // had); the decoder then announces nothing more.
    bool begin(const Slot* slots, size_t total);
    // While it waits for slots, the worker reads `chunks` ahead of the
    // decoder; they must outlive the decode.
    void read_ahead_while_idle(ReadAhead* chunks) { chunks_ = chunks; }
    // Slots [0, count) hold their final values.
    void decoded(size_t count) {
        published_.store(count, std::memory_order_release);
        published_.notify_one();
    }
    // Every slot is decoded: waits until the worker has listed them all.
    void finish();
    // The decode failed: stops the worker as soon as it sees it.
    void abandon();

    // After finish(): whether every slot was listed, so that the indexes
    // below hold the complete lists of the decoded nodes.
    bool complete() const { return complete_; }

    PayloadIndex payloads;
    RecordIndex records{record_key_defs()};
    RetrievalIndex retrieval;

private:
    static constexpr size_t kStop = SIZE_MAX;
    static constexpr size_t kListedBetweenReads = 512;
    static constexpr size_t kMostBehindToReadAhead = 2048;

    void list_all();

    const size_t min_slots_;
    const Slot* slots_ = nullptr;
    ReadAhead* chunks_ = nullptr;
    size_t total_ = 0;
    std::atomic<size_t> published_{0};
    std::atomic<bool> failed_{false};
    bool complete_ = false;
    std::jthread worker_;
};

}  // namespace kel
