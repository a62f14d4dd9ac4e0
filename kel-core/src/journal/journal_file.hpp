// The one small interface every byte of the journal goes through, so that a
// test can stand in for the disk (and lose what a power cut would lose).
// Files implement it as a mapping (mapped_journal_file) or by writes into
// space written ahead (prewritten_journal_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel {

class JournalFile {
public:
    virtual ~JournalFile() = default;
    // Writes `bytes` after what was written before. When it returns, the
    // bytes survive the process (not yet a power cut). Returns the error.
    virtual std::optional<std::string> append(std::string_view bytes) = 0;
    // Puts everything written so far on stable storage. Returns the error.
    virtual std::optional<std::string> sync() = 0;
    // Ends the file after its first `size` bytes and puts that on stable
    // storage, after a failure: nothing is appended afterwards. Returns the
    // error.
    virtual std::optional<std::string> cut(uint64_t size) {
        (void)size;
        return std::string("this journal file cannot be cut");
    }

    // For a file written in place (a mapping): where the next `n` bytes go.
    // The caller writes them there and then calls added(n), as one append,
    // which spares it a buffer of its own and a copy. Null when the file is
    // not written in place, or when the room could not be made (`error`
    // then says why).
    virtual char* room(size_t n, std::optional<std::string>& error) {
        (void)n;
        (void)error;
        return nullptr;
    }
    virtual void added(size_t n) { (void)n; }
};

}  // namespace kel
