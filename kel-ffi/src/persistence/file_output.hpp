// An OutputBuffer that writes to an open file as it fills and keeps the
// written bytes moving to disk at the pace the disk takes them: each written
// stretch is sent to disk at once, the writer waits once more than a few
// stretches are still on their way, and stretches on disk are dropped from
// the page cache.
//
// A snapshot of a large arena is gigabytes, written once and read again only
// after a restart. Left dirty, or clean but cached, it would fill memory and
// make the system throttle and reclaim: the host's other threads would stall
// on their own page faults and reads, queued behind gigabytes of writeback.
// Paced, the file never holds more than a few stretches of memory and the
// final fsync has little left to wait for.
#pragma once

#include <cstdint>

#include "snapshot/output_buffer.hpp"

namespace kel {

class FileOutput final : public OutputBuffer {
public:
    explicit FileOutput(int fd) : fd_(fd) {}

    // The errno of the first failed write, 0 if none failed; later bytes are
    // dropped once one has.
    int error() const { return error_; }

private:
    void drain(std::string_view bytes) override;
    void settle(uint64_t end);

    int fd_;
    int error_ = 0;
    bool paced_ = true;            // cleared where the file cannot be paced
    uint64_t written_ = 0;
    uint64_t sent_ = 0;            // bytes before this have been sent to disk
    uint64_t settled_ = 0;         // bytes before this are on disk and out of the cache
};

}  // namespace kel
