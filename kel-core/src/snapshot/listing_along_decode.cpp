#include "snapshot/listing_along_decode.hpp"

#include <algorithm>
#include <system_error>

namespace kel {

bool ListingAlongDecode::begin(const Slot* slots, size_t total) {
    if (worker_.joinable() || total < min_slots_) return false;
    slots_ = slots;
    total_ = total;
    published_.store(0, std::memory_order_relaxed);
    try {
        worker_ = std::jthread([this] { list_all(); });
    } catch (const std::system_error&) {
        return false;  // the indexes are then rebuilt after the decode
    }
    return true;
}

void ListingAlongDecode::list_all() {
    size_t listed = 0;
    try {
        while (listed < total_) {
            const size_t ready = published_.load(std::memory_order_acquire);
            if (ready == kStop) return;
            if (ready == listed) {
                if (!chunks_ || !chunks_->read_one_ahead()) published_.wait(listed, std::memory_order_acquire);
                continue;
            }
            // Reading first keeps the decoder off the file, as long as this
            // thread keeps up with it; once it falls behind, it only lists
            // and the decoder reads for itself, so that the two even out.
            // Slots are listed in parts, reading between them.
            if (chunks_ && ready - listed <= kMostBehindToReadAhead) while (chunks_->read_one_ahead()) {}
            const size_t part_end = std::min(ready, listed + kListedBetweenReads);
            for (; listed < part_end; ++listed) {
                const auto& value = slots_[listed].value;
                if (!value) continue;
                const auto idx = static_cast<uint32_t>(listed);
                payloads.list_fresh(*value, idx);
                records.list_fresh(*value, idx);
                retrieval.list(*value, idx);
            }
        }
    } catch (...) {
        // Left incomplete: the load rebuilds the indexes, and meets the same
        // fault there if it is not a passing one.
        failed_.store(true, std::memory_order_relaxed);
    }
}

void ListingAlongDecode::finish() {
    if (!worker_.joinable()) return;
    decoded(total_);
    worker_.join();
    complete_ = !failed_.load(std::memory_order_relaxed);
}

void ListingAlongDecode::abandon() {
    if (!worker_.joinable()) return;
    published_.store(kStop, std::memory_order_release);
    published_.notify_one();
    worker_.join();
}

}  // namespace kel
