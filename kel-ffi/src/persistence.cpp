// Saving the arena to its two snapshot files and loading it back, binary
// first with the JSON file as fallback. The text index is neither saved nor
// touched by a load.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.hpp"
#include "globals.hpp"
#include "operations.hpp"
#include "records.hpp"
#include "snapshot_binary.hpp"
#include "snapshot_json.hpp"
#include "utf8_check.hpp"

namespace kel {
namespace {

const std::string kBinaryFile = ".kel_arena.bin";
const std::string kJsonFile = ".kel_arena.json";
constexpr std::string_view kSaved = "Arena serialized to disk (dual format)";

// One diagnostic line on standard error, written in one piece.
void print_line(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A whole file's bytes, read into a buffer that is not zero-filled first.
struct FileBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// The whole file, or nothing with the system's error text in `error`.
std::optional<FileBytes> read_whole_file(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // Room for the whole file plus one byte, so that the end is seen without
    // growing; a file that grows meanwhile is still read to its end.
    size_t capacity = (::fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<size_t>(st.st_size) + 1 : 1 << 16;
    FileBytes file{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        if (file.size == capacity) {
            capacity *= 2;
            auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(bigger.get(), file.data.get(), file.size);
            file.data = std::move(bigger);
        }
        const ssize_t n = ::read(fd, file.data.get() + file.size, capacity - file.size);
        if (n > 0) {
            file.size += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return file;
}

}  // namespace

Json snapshot_arena() {
    auto arena = global_arena().read();
    {
        // The binary encoder has no failure: every arena value has a binary form.
        const std::string bytes = encode_binary_snapshot(*arena);
        if (auto err = replace_file_atomically(kBinaryFile, bytes)) return io_error("Binary file write failed: " + *err);
    }
    std::string text;
    try {
        text = arena->to_json();
    } catch (const JsonSnapshotError& e) {
        // The binary file is written; the previous JSON file, if any, stays.
        print_line(std::string("Warning: Failed to serialize arena to JSON: ") + e.what());
        return message_result(kSaved, "success");
    }
    if (auto err = replace_file_atomically(kJsonFile, text)) return io_error("JSON file write failed: " + *err);
    return message_result(kSaved, "success");
}

Json load_arena() {
    auto arena = global_arena().write();
    std::string error;
    if (auto bytes = read_whole_file(kBinaryFile, error)) {
        if (auto slots = decode_binary_snapshot(bytes->view(), error)) {
            arena->replace(std::move(slots->nodes), std::move(slots->edges));
            return message_result("Arena loaded from binary disk", "success");
        }
        print_line("Binary deserialization failed (schema mismatch or corruption): " + error +
                   ". Falling back to JSON...");
    } else {
        print_line("Binary snapshot not found, checking for JSON snapshot.");
    }

    auto text = read_whole_file(kJsonFile, error);
    if (text && !is_valid_utf8(text->view())) {
        text.reset();
        error = "stream did not contain valid UTF-8";
    }
    if (!text) return io_error("File read failed for both binary and JSON: " + error);
    auto slots = decode_json_snapshot(text->view(), error);
    if (!slots) return io_error("JSON Deserialization failed: " + error);
    arena->replace(std::move(slots->nodes), std::move(slots->edges));
    return message_result("Arena hydrated from JSON fallback disk", "success");
}

}  // namespace kel
