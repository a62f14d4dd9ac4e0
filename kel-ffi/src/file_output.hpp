// An OutputBuffer that writes to an open file as it fills, and asks the
// system to start putting each written stretch on disk at once, so that the
// final fsync has little left to wait for.
#pragma once

#include <cstdint>

#include "output_buffer.hpp"

namespace kel {

class FileOutput final : public OutputBuffer {
public:
    explicit FileOutput(int fd) : fd_(fd) {}

    // The errno of the first failed write, 0 if none failed; later bytes are
    // dropped once one has.
    int error() const { return error_; }

private:
    void drain(std::string_view bytes) override;

    int fd_;
    int error_ = 0;
    uint64_t written_ = 0;
    uint64_t writeback_from_ = 0;  // start of the written bytes not yet sent to disk
};

}  // namespace kel
