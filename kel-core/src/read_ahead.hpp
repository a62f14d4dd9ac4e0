// Reads a ByteSource on a second thread, a few chunks ahead of the decoder
// that consumes them, so that copying a file's bytes out of the system
// overlaps with decoding the bytes read before.
//
// Chunks are handed over, never copied: each comes in its own buffer with
// writable headroom in front, where the consumer can put the unread tail of
// the previous chunk to keep its window contiguous.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "byte_source.hpp"

namespace kel {

class ReadAhead {
public:
    static constexpr size_t kHeadroom = size_t{64} << 10;
    static constexpr size_t kChunkBytes = size_t{1} << 20;

    struct Chunk {
        char* data = nullptr;  // kHeadroom writable bytes lie before it
        size_t size = 0;       // 0: the source has ended
    };

    // Starts reading at once; throws std::system_error when no thread can
    // be started.
    explicit ReadAhead(ByteSource& source);
    // Stops the reader after its current read and waits for it.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk in source order; waits for it. After the end, every
    // call returns the empty chunk. A fault the source raised while reading
    // is raised here, in its place.
    Chunk take();
    // Hands a taken chunk's buffer back for reading into.
    void give_back(Chunk chunk);

private:
    static constexpr size_t kBuffers = 3;  // one being decoded, one read, one ready

    void read_all();

    ByteSource& source_;
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<char*> free_;    // buffers to read into (each at its data start)
    std::deque<Chunk> filled_;  // read, in source order
    bool ended_ = false;        // the reader has queued the last chunk
    std::exception_ptr fault_;  // raised by the source; ends the reading
    bool stop_ = false;
    std::thread reader_;  // last: started once everything above exists
};

}  // namespace kel
