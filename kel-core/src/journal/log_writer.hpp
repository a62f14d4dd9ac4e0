// Frames records in the journal's block format (log_format.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "journal/crc32c.hpp"
#include "journal/log_format.hpp"

namespace kel {

class LogWriter {
public:
    // `file_size`: the length of the log the records follow.
    explicit LogWriter(uint64_t file_size = 0) : block_offset_(file_size % journal_format::kBlockSize) {}

    // Appends the fragments of one record to `out`.
    void add_record(std::string_view record, std::string& out) {
        add_record({}, record, [&](std::string_view piece) { out.append(piece); });
    }
    // The same for the record `head` + `body`, handing the framed bytes to
    // `out(std::string_view)` piece by piece, so that they are copied once,
    // to where they go.
    template <class Out>
    void add_record(std::string_view head, std::string_view body, Out&& out);
    // How many bytes the next record of `size` bytes takes, framed.
    size_t framed_size(size_t size) const;

private:
    size_t block_offset_;  // bytes used in the current block
};

template <class Out>
void LogWriter::add_record(std::string_view head, std::string_view body, Out&& out) {
    using namespace journal_format;
    static constexpr char kZeros[kHeaderSize] = {};
    size_t left = head.size() + body.size();
    bool first = true;
    while (true) {
        const size_t room = kBlockSize - block_offset_;
        if (room < kHeaderSize) {
            out(std::string_view(kZeros, room));
            block_offset_ = 0;
            continue;
        }
        const size_t take = std::min(left, room - kHeaderSize);
        const bool last = take == left;
        const FragmentType type = first && last ? kFull : first ? kFirst : last ? kLast : kMiddle;
        // The fragment's data: what is left of `head`, then of `body`.
        const std::string_view from_head = head.substr(0, std::min(take, head.size()));
        const std::string_view from_body = body.substr(0, take - from_head.size());
        const char type_byte = static_cast<char>(type);
        uint32_t crc = crc32c_extend(crc32c(std::string_view(&type_byte, 1)), from_head);
        crc = crc32c_mask(crc32c_extend(crc, from_body));
        const char header[kHeaderSize] = {static_cast<char>(crc),        static_cast<char>(crc >> 8),
                                          static_cast<char>(crc >> 16),  static_cast<char>(crc >> 24),
                                          static_cast<char>(take),       static_cast<char>(take >> 8),
                                          type_byte};
        out(std::string_view(header, kHeaderSize));
        if (!from_head.empty()) out(from_head);
        if (!from_body.empty()) out(from_body);
        block_offset_ += kHeaderSize + take;
        head.remove_prefix(from_head.size());
        body.remove_prefix(from_body.size());
        left -= take;
        first = false;
        if (last) return;
    }
}

inline size_t LogWriter::framed_size(size_t size) const {
    using namespace journal_format;
    size_t offset = block_offset_;
    size_t total = 0;
    while (true) {
        const size_t room = kBlockSize - offset;
        if (room < kHeaderSize) {
            total += room;
            offset = 0;
            continue;
        }
        const size_t take = std::min(size, room - kHeaderSize);
        total += kHeaderSize + take;
        offset += kHeaderSize + take;
        size -= take;
        if (size == 0) return total;
    }
}

}  // namespace kel
