// Where a snapshot decoder reads its bytes from when they are not all in
// memory at once: a file read front to back in pieces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to `n` of the next bytes to `dst` and returns how many; 0
    // only at the end of the input (a source that fails to read says so
    // itself and reports the end from then on).
    virtual size_t read(char* dst, size_t n) = 0;
    // How many bytes the input announced at the start, e.g. a file's size.
    // Decoders refuse length prefixes beyond it before allocating anything.
    virtual uint64_t size() const = 0;
};

}  // namespace kel
