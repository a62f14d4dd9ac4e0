#include "snapshot/read_ahead.hpp"

namespace kel {

ReadAhead::ReadAhead(ByteSource& source, size_t chunk_bytes)
    : source_(source), chunk_bytes_(chunk_bytes),
      buffers_(std::make_unique_for_overwrite<char[]>(chunk_bytes * kChunks)) {}

void ReadAhead::read_chunk(uint64_t index, std::unique_lock<std::mutex>& lock) {
    reading_ = true;
    lock.unlock();
    char* const begin = buffers_.get() + (index % kChunks) * chunk_bytes_;
    size_t got = 0;
    try {
        while (got < chunk_bytes_) {
            const size_t n = source_.read(begin + got, chunk_bytes_ - got);
            if (n == 0) break;
            got += n;
        }
    } catch (...) {
        // Sources report their faults themselves; should one throw, the
        // input ends here for both threads, and nobody waits for the chunk.
        lock.lock();
        reading_ = false;
        ended_ = true;
        chunk_read_.notify_all();
        throw;
    }
    lock.lock();
    reading_ = false;
    sizes_[index % kChunks] = got;
    if (got == 0) {
        ended_ = true;
    } else {
        ++read_;
    }
    chunk_read_.notify_all();
}

std::string_view ReadAhead::next() {
    std::unique_lock lock(mutex_);
    const uint64_t index = lent_++;  // the chunk lent before is given back
    for (;;) {
        if (index < read_) {
            const size_t slot = index % kChunks;
            return {buffers_.get() + slot * chunk_bytes_, sizes_[slot]};
        }
        if (ended_) return {};
        if (reading_) {
            chunk_read_.wait(lock);
        } else {
            read_chunk(index, lock);
        }
    }
}

bool ReadAhead::read_one_ahead() {
    std::unique_lock lock(mutex_);
    // Room: the chunk in use (lent_ - 1) and those read after it hold at
    // most every buffer but one.
    if (reading_ || ended_ || read_ + 1 >= lent_ + kChunks) return false;
    read_chunk(read_, lock);
    return true;
}

}  // namespace kel
