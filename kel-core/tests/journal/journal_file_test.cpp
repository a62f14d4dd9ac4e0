#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "journal/journal_writer.hpp"
#include "journal/mapped_journal_file.hpp"
#include "journal/prewritten_journal_file.hpp"
#include "journal/scanned_log.hpp"

using namespace kel;

namespace {

// A file in a fresh temporary folder, removed with it.
class TempFile {
public:
    TempFile() {
        char folder[] = "/tmp/kel_journal_file_XXXXXX";
        folder_ = ::mkdtemp(folder);
        path_ = folder_ + "/journal";
    }
    ~TempFile() {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    // Opens it as the journal file does, holding `bytes` to begin with.
    int open_with(const std::string& bytes) const {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return fd;
    }
    std::string contents() const {
        std::string bytes;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        return bytes;
    }

private:
    std::string folder_;
    std::string path_;
};

// Bytes that differ from append to append and from zeros.
std::string piece(size_t n, int seed) {
    std::string block(26 * 64, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (seed * 7 + i) % 26);
    std::string bytes;
    bytes.reserve(n);
    while (bytes.size() < n) bytes.append(block, 0, std::min(block.size(), n - bytes.size()));
    return bytes;
}

// The two kinds of journal file, opened on `fd` holding `size` bytes; a
// mapped file as one flushed while it grows or not.
enum class Kind { Mapped, MappedFlushed, Prewritten };
constexpr Kind kKinds[] = {Kind::Mapped, Kind::MappedFlushed, Kind::Prewritten};

std::unique_ptr<JournalFile> open_file(Kind kind, int fd, uint64_t size,
                                       uint64_t window = MappedJournalFile::kDefaultWindow) {
    if (kind == Kind::Prewritten) return std::make_unique<PrewrittenJournalFile>(fd, size);
    return std::make_unique<MappedJournalFile>(fd, size, kind == Kind::MappedFlushed, window);
}

}  // namespace

// Appends that run through several stretches (one append larger than a
// stretch), into either kind of file (a mapped one with pages made writable
// ahead or by the appends), leave exactly the bytes appended after what the
// file held, whatever length it began with, and nothing of the space
// prepared ahead; also when they outgrow the address space first mapped, so
// that the mapping moves.
TEST(JournalFile, AppendsAcrossStretchesKeepEveryByteAndNothingMore) {
    for (uint64_t window : {MappedJournalFile::kDefaultWindow, uint64_t{8} << 20}) {
        for (Kind kind : kKinds) {
            if (kind == Kind::Prewritten && window != MappedJournalFile::kDefaultWindow) continue;  // no window
            for (size_t start : {size_t{0}, size_t{5000}, size_t{4} << 20}) {
                SCOPED_TRACE(::testing::Message() << "window " << window << ", kind " << static_cast<int>(kind)
                                                  << ", start " << start);
                TempFile file;
                std::string expected = piece(start, 1);
                {
                    auto journal = open_file(kind, file.open_with(expected), start, window);
                    for (int i = 0; expected.size() < (size_t{21} << 20); ++i) {
                        const std::string bytes = piece(i == 40 ? (size_t{9} << 20) : 1000 + (i * 4099) % 60000, i);
                        ASSERT_FALSE(journal->append(bytes));
                        expected += bytes;
                        if (kind != Kind::Mapped && i % 50 == 0) {
                            ASSERT_FALSE(journal->sync());
                        }
                    }
                }
                EXPECT_TRUE(file.contents() == expected);
            }
        }
    }
}

// Closed before any append, the file keeps its length and bytes.
TEST(JournalFile, ClosedBeforeAnyAppendIsLeftAsItWas) {
    for (Kind kind : kKinds) {
        TempFile file;
        const std::string bytes = piece(12345, 3);
        open_file(kind, file.open_with(bytes), bytes.size()).reset();
        EXPECT_TRUE(file.contents() == bytes) << static_cast<int>(kind);
    }
}

// A file that may not grow past a limit, as a full disk would refuse it: the
// append that needs the room reports the refusal (whether the helper met it
// first or not), nothing is written past the room there was, and every byte
// appended before is in the file.
TEST(JournalFile, ARefusedReservationIsReportedByTheAppendThatNeedsIt) {
    struct Limit {
        rlimit old{};
        void (*old_handler)(int) = nullptr;
        explicit Limit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &old);
            old_handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = old;
            limited.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~Limit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, old_handler);
        }
    };
    for (Kind kind : kKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempFile file;
        std::string expected;
        std::optional<std::string> refused;
        {
            const Limit limit(10 << 20);
            auto journal = open_file(kind, file.open_with(""), 0);
            for (int i = 0; !refused && expected.size() < (size_t{16} << 20); ++i) {
                const std::string bytes = piece(3000 + (i * 4099) % 5000, i);
                refused = journal->append(bytes);
                if (!refused) expected += bytes;
            }
        }
        ASSERT_TRUE(refused);
        EXPECT_LE(expected.size(), size_t{10} << 20);
        EXPECT_TRUE(file.contents() == expected);
    }
}

// A writer frames records straight into a mapped file and through a buffer
// into the others: either way the file reads back as the records written,
// numbered in turn, whatever their sizes and wherever they fall in a block.
TEST(JournalFile, RecordsWrittenInPlaceOrThroughABufferReadBackWhole) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempFile file;
        const std::string header = journal_header(1, 2, 1);
        std::string log;
        LogWriter(0).add_record(header, log);
        std::vector<std::string> effects;
        {
            JournalWriter writer(open_file(kind, file.open_with(log), log.size()), log.size(), 0, SyncMode::Off);
            for (int i = 0; i < 300; ++i) {
                effects.push_back(piece(i % 7 == 0 ? 40000 + i : (i * 4099) % 9000, i));
                ASSERT_EQ(writer.append(effects.back()), static_cast<uint64_t>(i + 1));
            }
            ASSERT_FALSE(writer.flush());
        }
        const auto scanned = kel::testing::scan_whole(file.contents());
        ASSERT_FALSE(scanned.scan.damage) << *scanned.scan.damage;
        ASSERT_EQ(scanned.records.size(), effects.size() + 1);
        EXPECT_EQ(scanned.records[0], header);
        for (size_t i = 0; i < effects.size(); ++i) {
            uint64_t lsn = 0;
            std::string_view effect;
            ASSERT_TRUE(read_effect_record(scanned.records[i + 1], lsn, effect));
            EXPECT_EQ(lsn, i + 1);
            EXPECT_TRUE(effect == effects[i]) << "record " << i + 1;
        }
    }
}
