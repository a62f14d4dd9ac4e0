// A file read front to back in pieces, for the snapshot decoders.
#pragma once

#include <string>

#include "snapshot/byte_source.hpp"

namespace kel {

class FileSource final : public ByteSource {
public:
    // Opens `path` for reading; failed() and error() tell when it could not.
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    size_t read(char* dst, size_t n) override;
    uint64_t size() const override { return size_; }

    // Whether opening or any read so far failed, and the system's text for it.
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string error_;
};

}  // namespace kel
