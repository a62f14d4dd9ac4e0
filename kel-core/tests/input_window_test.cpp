// A window over a source large enough to be read ahead on a second thread
// serves the same bytes at the same offsets as a window over the whole input
// in memory, whatever sizes the decoder asks for and however the source
// hands its bytes out.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "input_window.hpp"
#include "piecewise_source.hpp"

using namespace kel;
using kel::testing::PiecewiseSource;

namespace {

std::string patterned_bytes(size_t n) {
    std::string bytes(n, '\0');
    std::mt19937 rng(3);
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

}  // namespace

TEST(InputWindow, ReadAheadServesTheInputInOrder) {
    const std::string bytes = patterned_bytes(InputWindow::kReadAheadBytes * 2 + 12345);
    // Requests up to the headroom, beyond it, and beyond a whole chunk.
    const std::vector<size_t> sizes = {1, 8, 3072, ReadAhead::kHeadroom, ReadAhead::kHeadroom + 1,
                                       ReadAhead::kChunkBytes + 7, 3 * ReadAhead::kChunkBytes};
    for (size_t piece : {size_t{1} << 20, size_t{4093}}) {
        SCOPED_TRACE(piece);
        PiecewiseSource source(bytes, piece);
        InputWindow window(source);
        std::mt19937 rng(static_cast<uint32_t>(piece));
        uint64_t at = 0;
        while (true) {
            const size_t want = sizes[rng() % sizes.size()];
            if (!window.ensure(want)) {
                ASSERT_GT(at + want, bytes.size());
                break;
            }
            ASSERT_EQ(window.offset(), at);
            ASSERT_EQ(std::string_view(window.data(), want), std::string_view(bytes).substr(at, want)) << at;
            const size_t step = rng() % 2 ? want : 1 + rng() % want;
            window.consume(step);
            at += step;
        }
        // What is left can still be read to the end, then nothing more.
        ASSERT_TRUE(window.ensure(bytes.size() - at));
        window.consume(bytes.size() - at);
        EXPECT_TRUE(window.at_end());
        EXPECT_EQ(window.offset(), bytes.size());
        EXPECT_EQ(window.remaining(), 0u);
    }
}
