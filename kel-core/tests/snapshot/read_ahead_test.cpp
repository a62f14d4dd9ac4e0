// The decoder's window over chunks read ahead: whatever the chunk size, the
// fields asked for and the other thread's reading, every byte arrives once,
// in order, at the offset it has in the input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "snapshot/input_window.hpp"
#include "snapshot/piecewise_source.hpp"
#include "snapshot/read_ahead.hpp"

using namespace kel;

namespace {

std::string random_bytes(size_t n, std::mt19937_64& rng) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

void read_through(const std::string& bytes, size_t chunk, bool other_thread_reads_ahead, std::mt19937_64& rng) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk << (other_thread_reads_ahead ? ", read ahead" : ""));
    kel::testing::PiecewiseSource source(bytes, 777);
    ReadAhead chunks(source, chunk);
    std::atomic<bool> done{false};
    std::jthread ahead;
    if (other_thread_reads_ahead) {
        ahead = std::jthread([&] {
            while (!done.load(std::memory_order_relaxed))
                if (!chunks.read_one_ahead()) std::this_thread::yield();
        });
    }
    InputWindow in(chunks, 16);  // a small stitch, so that long fields grow it
    uint64_t at = 0;
    for (;;) {
        // Mostly fields shorter than a chunk, some spanning several.
        const size_t want = 1 + rng() % (rng() % 8 == 0 ? 3 * chunk + 40 : std::min<size_t>(chunk, 24));
        if (!in.ensure(want)) {
            ASSERT_LT(bytes.size() - at, want);
            break;
        }
        ASSERT_EQ(in.offset(), at);
        ASSERT_EQ(std::memcmp(in.data(), bytes.data() + at, want), 0) << "at " << at;
        const size_t used = 1 + rng() % want;
        in.consume(used);
        at += used;
    }
    // What was left is still there, and then the end.
    ASSERT_TRUE(in.ensure(bytes.size() - at));
    EXPECT_EQ(std::memcmp(in.data(), bytes.data() + at, bytes.size() - at), 0);
    in.consume(bytes.size() - at);
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(in.offset(), bytes.size());
    done = true;
}

}  // namespace

TEST(ReadAhead, EveryByteArrivesOnceInOrderWhateverTheChunksAndFields) {
    std::mt19937_64 rng(5);
    const std::string bytes = random_bytes(200'000, rng);
    for (const size_t chunk : {size_t{1}, size_t{5}, size_t{4096}, size_t{65536}}) {
        for (const bool other_thread : {false, true}) read_through(bytes, chunk, other_thread, rng);
    }
}

TEST(ReadAhead, AnEmptyInputEndsAtOnce) {
    kel::testing::PiecewiseSource source("", 1);
    ReadAhead chunks(source, 8);
    EXPECT_TRUE(chunks.read_one_ahead());  // finds the end
    EXPECT_FALSE(chunks.read_one_ahead());
    InputWindow in(chunks);
    EXPECT_TRUE(in.at_end());
    EXPECT_FALSE(in.ensure(1));
    EXPECT_EQ(in.offset(), 0u);
}
