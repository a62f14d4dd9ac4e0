#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "journal/log_format.hpp"
#include "journal/scanned_log.hpp"

using namespace kel;
using namespace kel::journal_format;
using kel::testing::frame_into;
using kel::testing::scan_whole;

namespace {

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Where the fragments of a record framed at `start` (a header position)
// begin, and how much data each holds.
struct FragmentSpan {
    uint64_t header;
    size_t length;
};
std::vector<FragmentSpan> fragments_of(uint64_t start, size_t size) {
    std::vector<FragmentSpan> out;
    uint64_t pos = start;
    do {
        if (kBlockSize - pos % kBlockSize < kHeaderSize) pos += kBlockSize - pos % kBlockSize;
        const size_t take = std::min(size, kBlockSize - pos % kBlockSize - kHeaderSize);
        out.push_back({pos, take});
        pos += kHeaderSize + take;
        size -= take;
    } while (size > 0);
    return out;
}

// The bytes of a fragment worth damaging: its header, and its data's ends
// with a sample between.
std::vector<uint64_t> damage_points(const FragmentSpan& f) {
    std::vector<uint64_t> points;
    for (uint64_t i = 0; i < kHeaderSize + f.length; i = i < 64 || i + 64 >= kHeaderSize + f.length ? i + 1 : i + 509)
        points.push_back(f.header + i);
    return points;
}

}  // namespace

// Every place a record can start relative to a block boundary, for records
// that fit exactly, miss by a byte, or span several blocks; the last record
// of each log is framed by a second writer that resumes after the first.
TEST(LogFraming, RecordsAroundBlockBoundariesRoundTrip) {
    const size_t rooms[] = {kBlockSize, 8, 7, 6, 1};
    const size_t sizes[] = {0, 1, kBlockSize - 8, kBlockSize - 7, kBlockSize - 6, kBlockSize, 3 * kBlockSize + 5};
    for (size_t room : rooms) {
        for (size_t size : sizes) {
            SCOPED_TRACE("room " + std::to_string(room) + ", record of " + std::to_string(size) + " bytes");
            // A first record that leaves `room` bytes in its block (a whole
            // block's room: it fills the first block exactly).
            const size_t used = room == kBlockSize ? kBlockSize : kBlockSize - room;
            const std::vector<std::string> records = {random_bytes(used - kHeaderSize, 1), random_bytes(size, 2),
                                                      random_bytes(20, 3)};
            std::string log;
            std::vector<uint64_t> starts = frame_into(log, {records[0]});
            ASSERT_EQ(log.size(), used);
            // What a writer reckons a record takes is what framing it adds.
            const size_t before = log.size();
            const size_t reckoned = LogWriter(before).framed_size(records[1].size());
            starts.push_back(frame_into(log, {records[1]})[0]);
            EXPECT_EQ(log.size() - before, reckoned);
            starts.push_back(frame_into(log, {records[2]})[0]);

            const auto scanned = scan_whole(log);
            EXPECT_FALSE(scanned.scan.damage) << *scanned.scan.damage;
            EXPECT_EQ(scanned.records, records);
            EXPECT_EQ(scanned.offsets, starts);
            EXPECT_EQ(scanned.scan.end, log.size());
            EXPECT_EQ(scanned.scan.torn_bytes, 0u);
        }
    }
}

// A log cut anywhere in its last record, and the same cut followed by zeros
// (space a file reserved ahead), ends at the last whole record; what follows
// is reported as torn, never as damage.
TEST(LogFraming, TornTailIsCutAtTheLastWholeRecord) {
    struct Case {
        const char* name;
        size_t lead_room;  // room the records before leave in their block
        size_t last_size;
    };
    const Case cases[] = {
        {"across a block boundary", 150, 300},
        {"after a block trailer", 3, 50},
        {"an empty record", 500, 0},
        {"three blocks long", kBlockSize - 1000, 2 * kBlockSize + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = {random_bytes(100, 4),
                                                 random_bytes(kBlockSize - c.lead_room - 2 * kHeaderSize - 100, 5)};
        std::string log;
        frame_into(log, before);
        ASSERT_EQ(log.size(), kBlockSize - c.lead_room);
        const uint64_t prev_end = log.size();
        const uint64_t last_start = frame_into(log, {random_bytes(c.last_size, 6)})[0];
        const uint64_t full_end = log.size();

        // Every byte, except inside long fragments, where a sample does.
        std::vector<uint64_t> cuts;
        std::vector<uint64_t> edges = {prev_end, full_end};
        for (const FragmentSpan& f : fragments_of(last_start, c.last_size)) {
            edges.push_back(f.header);
            edges.push_back(f.header + kHeaderSize + f.length);
        }
        for (uint64_t cut = prev_end; cut <= full_end; ++cut) {
            const bool near_edge = std::any_of(edges.begin(), edges.end(), [&](uint64_t e) {
                return cut + 16 >= e && cut <= e + 16;
            });
            if (near_edge || (cut - prev_end) % 61 == 0) cuts.push_back(cut);
        }
        for (uint64_t cut : cuts) {
            for (bool zero_filled : {false, true}) {
                SCOPED_TRACE("cut at " + std::to_string(cut) + (zero_filled ? ", zeros after" : ""));
                std::string torn = log.substr(0, cut);
                if (zero_filled) torn.append(2 * kBlockSize, '\0');
                const auto scanned = scan_whole(torn);
                ASSERT_FALSE(scanned.scan.damage) << *scanned.scan.damage << " at " << scanned.scan.damage_offset;
                const bool whole = cut == full_end;
                ASSERT_EQ(scanned.records.size(), before.size() + (whole ? 1 : 0));
                // Torn: what follows the end, up to its last byte that is not zero.
                const size_t written = torn.find_last_not_of('\0') + 1;
                EXPECT_EQ(scanned.scan.torn_bytes, std::max<uint64_t>(written, scanned.scan.end) - scanned.scan.end);
                if (whole) {
                    // Zeros may extend the last block's trailer, nothing more.
                    EXPECT_GE(scanned.scan.end, full_end);
                    EXPECT_LT(scanned.scan.end, full_end + (zero_filled ? kHeaderSize : 1));
                } else if (zero_filled) {
                    EXPECT_EQ(scanned.scan.end, last_start);
                } else {
                    EXPECT_EQ(scanned.scan.end, std::min(cut, last_start));
                }
            }
        }
    }
}

// A changed byte in any record but the last, header or data, is damage at
// that record's offset, with every record before it read and none after:
// whole records follow it, so it was complete once. The last two records
// share the final block, with no block boundary after them.
TEST(LogFraming, ChangedByteBeforeWholeRecordsIsDamageAtItsRecord) {
    const std::vector<std::string> records = {random_bytes(100, 7),  random_bytes(200, 8),
                                              random_bytes(50, 9),   random_bytes(2 * kBlockSize + 1000, 10),
                                              random_bytes(30, 11),  random_bytes(40, 12)};
    std::string log;
    const std::vector<uint64_t> starts = frame_into(log, records);
    ASSERT_EQ(starts[4] / kBlockSize, (log.size() - 1) / kBlockSize);
    const uint64_t last_block = (log.size() - 1) / kBlockSize;
    std::vector<std::string> misread;
    for (size_t k = 0; k + 1 < records.size(); ++k) {
        for (const FragmentSpan& f : fragments_of(starts[k], records[k].size())) {
            const bool later_blocks = f.header / kBlockSize < last_block;
            for (uint64_t at : damage_points(f)) {
                // Without a block boundary after it, a changed length leaves
                // the next header unknown: the test below covers lengths.
                const bool length_byte = at == f.header + 4 || at == f.header + 5;
                if (length_byte && !later_blocks) continue;
                for (uint8_t mask : {0x01, 0x80}) {
                    std::string damaged = log;
                    damaged[at] = static_cast<char>(damaged[at] ^ mask);
                    const auto scanned = scan_whole(damaged);
                    const bool right = scanned.scan.damage && scanned.scan.damage_offset == starts[k] &&
                                       scanned.records == std::vector<std::string>(records.begin(), records.begin() + k);
                    if (!right)
                        misread.push_back("record " + std::to_string(k) + " at " + std::to_string(starts[k]) +
                                          ", byte " + std::to_string(at) + " ^ " + std::to_string(mask) + ": " +
                                          (scanned.scan.damage ? "damage at " + std::to_string(scanned.scan.damage_offset)
                                                               : "torn tail at " + std::to_string(scanned.scan.end)) +
                                          " after " + std::to_string(scanned.records.size()) + " records");
                }
            }
        }
    }
    std::string sample;
    for (size_t i = 0; i < misread.size() && i < 8; ++i) sample += "\n  " + misread[i];
    EXPECT_TRUE(misread.empty()) << misread.size() << " damaged logs misread, among them:" << sample;
}

// A fragment whose length field is wrong cannot say where the next one
// begins; the fragment at the next block boundary still shows the log went
// on, whatever the length became.
TEST(LogFraming, DamagedLengthIsCaughtWhenLaterBlocksHoldWholeFragments) {
    const std::vector<std::string> records = {random_bytes(100, 13), random_bytes(kBlockSize + 500, 14),
                                              random_bytes(60, 15), random_bytes(kBlockSize, 16)};
    std::string log;
    const std::vector<uint64_t> starts = frame_into(log, records);
    struct Target {
        size_t record;
        size_t fragment;
    };
    // A single-fragment record, and the first and the last fragment of a
    // record spanning a boundary (the last starts its block).
    for (const Target t : {Target{0, 0}, Target{1, 0}, Target{1, 1}, Target{2, 0}}) {
        const FragmentSpan f = fragments_of(starts[t.record], records[t.record].size())[t.fragment];
        const size_t to_block_end = kBlockSize - f.header % kBlockSize - kHeaderSize;
        for (size_t length : {size_t{0}, f.length - 1, f.length + 1, to_block_end, to_block_end + 1, size_t{0xffff}}) {
            if (length == f.length) continue;
            SCOPED_TRACE("record " + std::to_string(t.record) + " fragment " + std::to_string(t.fragment) +
                         " length " + std::to_string(length));
            std::string damaged = log;
            damaged[f.header + 4] = static_cast<char>(length);
            damaged[f.header + 5] = static_cast<char>(length >> 8);
            const auto scanned = scan_whole(damaged);
            ASSERT_TRUE(scanned.scan.damage);
            EXPECT_EQ(scanned.scan.damage_offset, starts[t.record]);
            EXPECT_EQ(scanned.records.size(), t.record);
        }
    }
}

// A block's trailer holds zeros only; anything else, with records after it,
// is damage where the trailer begins.
TEST(LogFraming, NonZeroBlockTrailerBeforeWholeRecordsIsDamage) {
    const std::vector<std::string> records = {random_bytes(kBlockSize - kHeaderSize - 3, 17), random_bytes(80, 18)};
    std::string log;
    frame_into(log, records);
    for (uint64_t at = kBlockSize - 3; at < kBlockSize; ++at) {
        std::string damaged = log;
        damaged[at] = 'x';
        const auto scanned = scan_whole(damaged);
        ASSERT_TRUE(scanned.scan.damage) << "trailer byte " << at;
        EXPECT_EQ(scanned.scan.damage_offset, kBlockSize - 3);
        EXPECT_EQ(scanned.records.size(), 1u);
    }
}

// A record the caller refuses ends the scan there as damage, with its reason.
TEST(LogFraming, RefusedRecordIsDamageWithTheCallersReason) {
    std::string log;
    const std::vector<uint64_t> starts = frame_into(log, {"a", "b", "c"});
    size_t seen = 0;
    const LogScan scan = scan_log(log, [&](std::string_view record, uint64_t, std::string& why) {
        ++seen;
        if (record != "b") return true;
        why = "not this one";
        return false;
    });
    ASSERT_TRUE(scan.damage);
    EXPECT_EQ(*scan.damage, "not this one");
    EXPECT_EQ(scan.damage_offset, starts[1]);
    EXPECT_EQ(seen, 2u);
}
