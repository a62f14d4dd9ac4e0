// A large file's bytes in chunks, read ahead of the decoder by the thread
// that lists the decoded nodes, between its stretches of listing. The decoder
// reads each chunk where it was read into (InputWindow lends it): the copy
// out of the page cache, about a third of a large load's decoding, moves to
// a thread that otherwise waits for nodes part of the time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "snapshot/byte_source.hpp"

namespace kel {

class ReadAhead {
public:
    static constexpr size_t kDefaultChunkBytes = size_t{1} << 20;
    static constexpr size_t kChunks = 4;

    explicit ReadAhead(ByteSource& source, size_t chunk_bytes = kDefaultChunkBytes);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The decoder's side: the next chunk, read ahead or else read now; empty
    // at the end of the input. Valid until the next call, which gives the
    // chunk's buffer back to the reading ahead.
    std::string_view next();
    // The other thread's side: reads one more chunk if there is room for it
    // and nobody is reading; false when it did nothing.
    bool read_one_ahead();

    uint64_t size() const { return source_.size(); }

private:
    // Reads chunk `index` into its buffer with the lock released.
    void read_chunk(uint64_t index, std::unique_lock<std::mutex>& lock);

    ByteSource& source_;
    const size_t chunk_bytes_;
    std::unique_ptr<char[]> buffers_;

    std::mutex mutex_;
    std::condition_variable chunk_read_;
    // Chunks are read in order, one at a time: [0, read_) are read, and
    // chunk read_ is being read while reading_ is set.
    uint64_t read_ = 0;
    bool reading_ = false;
    bool ended_ = false;     // a read returned nothing: no chunk after read_
    uint64_t lent_ = 0;      // chunks handed to the decoder; the last one is in use
    size_t sizes_[kChunks] = {};
};

}  // namespace kel
