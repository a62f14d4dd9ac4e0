/*
 * Runs one reader thread that fills a fixed pool of buffers from the source, while the consumer
 * takes filled chunks and hands their buffers back. Both queues and the end, fault and stop flags
 * live under one mutex, and every change wakes all waiters on one condition variable. The reader
 * blocks while the consumer holds all kBuffers buffers.
 */
#include "read_ahead.hpp"

namespace kel {

ReadAhead::ReadAhead(ByteSource& source) : source_(source) {
    for (size_t i = 0; i < kBuffers; ++i) {
        buffers_.push_back(std::make_unique_for_overwrite<char[]>(kHeadroom + kChunkBytes));
        free_.push_back(buffers_.back().get() + kHeadroom);
    }
    reader_ = std::thread([this] { read_all(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

ReadAhead::Chunk ReadAhead::take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !filled_.empty() || ended_; });
    // Chunks already read are handed out before the end; fault_ is never cleared, so after a fault
    // every later take rethrows it.
    if (filled_.empty()) {
        if (fault_) std::rethrow_exception(fault_);
        return Chunk{};
    }
    const Chunk chunk = filled_.front();
    filled_.pop_front();
    changed_.notify_all();
    return chunk;
}

void ReadAhead::give_back(Chunk chunk) {
    if (!chunk.data) return;
    {
        std::lock_guard lock(mutex_);
        free_.push_back(chunk.data);
    }
    changed_.notify_all();
}

void ReadAhead::read_all() {
    for (;;) {
        char* buffer;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !free_.empty() || stop_; });
            if (stop_) return;
            buffer = free_.front();
            free_.pop_front();
        }
        // Only this thread reads the source while it runs.
        size_t got = 0;
        bool end = false;
        std::exception_ptr fault;
        try {
            while (got < kChunkBytes) {
                const size_t n = source_.read(buffer + got, kChunkBytes - got);
                if (n == 0) {
                    end = true;
                    break;
                }
                got += n;
            }
        } catch (...) {
            fault = std::current_exception();
            end = true;
        }
        {
            std::lock_guard lock(mutex_);
            fault_ = fault;
            // A read that got no bytes returns its buffer, so no empty chunk is queued; bytes read
            // before a fault are still queued ahead of it.
            if (got > 0) {
                filled_.push_back(Chunk{buffer, got});
            } else {
                free_.push_back(buffer);
            }
            ended_ = end;
        }
        changed_.notify_all();
        if (end) return;
    }
}

}  // namespace kel
