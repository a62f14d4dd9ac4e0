#include "durable/injected_faults.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace kel {
namespace {

enum class Operation { Write, Sync };

struct Armed {
    Operation operation;
    int error;
    uint64_t let_through;
};

std::optional<Armed> armed;
// Operations of the armed kind so far, over every file of the journal.
std::atomic<uint64_t> operations{0};

std::optional<Armed> parse(std::string_view text) {
    const size_t first = text.find(':');
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view operation = text.substr(0, first);
    const std::string_view error = text.substr(first + 1, second - first - 1);
    const std::string_view count = text.substr(second + 1);
    Armed a{};
    if (operation == "write") {
        a.operation = Operation::Write;
    } else if (operation == "sync") {
        a.operation = Operation::Sync;
    } else {
        return std::nullopt;
    }
    if (error == "ENOSPC") {
        a.error = ENOSPC;
    } else if (error == "EIO") {
        a.error = EIO;
    } else if (error == "EFBIG") {
        a.error = EFBIG;
    } else {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), a.let_through);
    if (ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
    return a;
}

// The error of the next operation of kind `operation`, if it is to fail.
std::optional<std::string> next(Operation operation) {
    if (armed->operation != operation) return std::nullopt;
    if (operations.fetch_add(1) < armed->let_through) return std::nullopt;
    return std::string(std::strerror(armed->error));
}

class FailingJournalFile final : public JournalFile {
public:
    explicit FailingJournalFile(std::unique_ptr<JournalFile> file) : file_(std::move(file)) {}

    std::optional<std::string> append(std::string_view bytes) override {
        if (auto err = next(Operation::Write)) return err;
        return file_->append(bytes);
    }
    std::optional<std::string> sync() override {
        if (auto err = next(Operation::Sync)) return err;
        return file_->sync();
    }
    std::optional<std::string> cut(uint64_t size) override { return file_->cut(size); }
    char* room(size_t n, std::optional<std::string>& error) override {
        if (auto err = next(Operation::Write)) {
            error = std::move(err);
            return nullptr;
        }
        char* at = file_->room(n, error);
        // Not written in place: the append that follows is this write.
        if (!at && !error && armed->operation == Operation::Write) operations.fetch_sub(1);
        return at;
    }
    void added(size_t n) override { file_->added(n); }

private:
    std::unique_ptr<JournalFile> file_;
};

}  // namespace

void arm_injected_faults() {
    const char* text = std::getenv("KEL_JOURNAL_FAULT");
    armed = text ? parse(text) : std::nullopt;
    operations.store(0);
}

std::unique_ptr<JournalFile> with_injected_faults(std::unique_ptr<JournalFile> file) {
    if (!armed) return file;
    return std::make_unique<FailingJournalFile>(std::move(file));
}

}  // namespace kel
