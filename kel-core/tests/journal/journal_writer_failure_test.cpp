#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_writer.hpp"
#include "journal/power_cut_disk.hpp"
#include "journal/recovered_journal.hpp"

using namespace kel;
using kel::testing::journal_start;
using kel::testing::PowerCutDisk;
using kel::testing::recover_journal;

// A write or a flush that fails is reported to the waiter of every record
// not kept (not flushed in always mode, not written otherwise) and to every
// later one; nothing more reaches the file after it, and the journal says
// why. What was kept stays kept, and the file is cut back to it.
TEST(JournalWriterFailure, FailedWriteOrFlushFailsThatRecordAndEveryLaterOne) {
    struct Case {
        const char* name;
        SyncMode mode;
        bool flush_fails;   // else the write fails, after part of its bytes
    };
    const Case cases[] = {
        {"always, write", SyncMode::Always, false},
        {"always, flush", SyncMode::Always, true},
        {"batch, write", SyncMode::Batch, false},
        {"batch, flush", SyncMode::Batch, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PowerCutDisk disk(journal_start(1, 77, 1), 1);
        JournalWriter writer(disk.file(), disk.written().size(), 0, c.mode);
        const uint64_t first = writer.append("kept");
        ASSERT_FALSE(writer.flush());

        if (c.flush_fails) {
            disk.fail_syncs();
        } else {
            disk.fail_appends(5);
        }
        const uint64_t calls = disk.sync_calls();
        const uint64_t failing = writer.append("the record that meets the failure");
        if (c.mode == SyncMode::Batch && c.flush_fails) {
            // The write went through; the flusher's flush is what fails.
            ASSERT_TRUE(disk.wait_for_sync_calls(calls + 1));
            for (int i = 0; i < 3000 && !writer.must_wait(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // In batch mode a written record is kept: its call returned.
        const bool failing_kept = c.mode == SyncMode::Batch && c.flush_fails;
        const auto failure = failing_kept ? writer.status().failure : writer.wait_durable(failing);
        ASSERT_TRUE(failure) << "the failed record was reported durable";
        EXPECT_NE(failure->find(c.flush_fails ? "cannot flush" : "no space left"), std::string::npos) << *failure;
        EXPECT_TRUE(writer.must_wait());
        EXPECT_EQ(writer.status().failure, failure);
        if (failing_kept) EXPECT_FALSE(writer.wait_durable(failing));

        const std::string after_failure = disk.written();
        for (int i = 0; i < 3; ++i) {
            const uint64_t later = writer.append("a later record");
            EXPECT_EQ(writer.wait_durable(later), failure) << "later record " << i;
        }
        EXPECT_EQ(writer.flush(), failure);
        EXPECT_EQ(disk.written(), after_failure) << "bytes reached the file after the failure";
        // What was flushed before the failure stays durable.
        if (c.mode == SyncMode::Always) {
            EXPECT_FALSE(writer.wait_durable(first));
        }

        // Cut back, the file holds the kept records whole, and nothing after.
        ASSERT_TRUE(writer.has_unkept_changes());
        const JournalWriter::Kept kept = writer.kept();
        EXPECT_EQ(kept.lsn, failing_kept ? failing : first);
        EXPECT_FALSE(writer.drop_unkept());
        EXPECT_FALSE(writer.has_unkept_changes());
        EXPECT_EQ(disk.written().size(), kept.end);
        const auto recovered = recover_journal(disk.written());
        EXPECT_FALSE(recovered.scan.damage);
        EXPECT_EQ(recovered.scan.torn_bytes, 0u);
        std::vector<uint64_t> kept_lsns{first};
        if (failing_kept) kept_lsns.push_back(failing);
        EXPECT_EQ(recovered.lsns, kept_lsns);
        const auto s = writer.status();
        EXPECT_EQ(s.last_lsn, kept.lsn);
        EXPECT_EQ(s.records, kept.lsn);
        EXPECT_EQ(s.failure, failure);
    }
}

// A refusal is the failure, once there is one, and counts as told.
TEST(JournalWriterFailure, RefusalIsTheFailureAndCountsAsReported) {
    PowerCutDisk disk(journal_start(1, 77, 1), 3);
    JournalWriter writer(disk.file(), disk.written().size(), 0, SyncMode::Always);
    EXPECT_FALSE(writer.refusal());
    EXPECT_FALSE(writer.wait_durable(writer.append("kept")));
    writer.fail("journal write failed: the test says so");
    EXPECT_FALSE(writer.failure_reported());
    EXPECT_EQ(writer.refusal(), "journal write failed: the test says so");
    EXPECT_TRUE(writer.failure_reported());
    EXPECT_FALSE(writer.has_unkept_changes()) << "nothing was changed after the last kept record";
}

// The flush fails while threads are writing and waiting: each thread's
// waits succeed up to its first failure and fail from then on, and every
// record reported durable is whole in the durable part of the log.
TEST(JournalWriterFailure, FlushFailingUnderConcurrentWaitersFailsEveryWaitAfter) {
    constexpr int kThreads = 4;
    PowerCutDisk disk(journal_start(1, 77, 1), 2);
    std::mutex arena;
    std::atomic<uint64_t> acknowledged{0};
    std::atomic<int> succeeded_after_failure{0};
    {
        JournalWriter writer(disk.file(), disk.written().size(), 0, SyncMode::Always);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Until a few waits have failed (bounded, should none ever).
                int failed = 0;
                for (int i = 0; failed < 4 && i < 100000; ++i) {
                    uint64_t lsn;
                    {
                        std::lock_guard lock(arena);
                        lsn = writer.append("t" + std::to_string(t) + "#" + std::to_string(i));
                    }
                    if (writer.wait_durable(lsn)) {
                        ++failed;
                    } else if (failed > 0) {
                        ++succeeded_after_failure;
                    } else {
                        uint64_t seen = acknowledged.load();
                        while (seen < lsn && !acknowledged.compare_exchange_weak(seen, lsn)) {
                        }
                    }
                }
            });
        }
        EXPECT_TRUE(disk.wait_for_sync_calls(20));
        disk.fail_syncs();
        for (auto& t : threads) t.join();
        EXPECT_TRUE(writer.status().failure);
    }
    EXPECT_EQ(succeeded_after_failure, 0);
    const std::string written = disk.written();
    const auto durable = recover_journal(written.substr(0, disk.durable_size()));
    ASSERT_FALSE(durable.scan.damage);
    ASSERT_FALSE(durable.lsns.empty());
    EXPECT_GE(durable.lsns.back(), acknowledged.load());
}
