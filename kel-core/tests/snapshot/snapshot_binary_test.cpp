/*
 * Tests the binary snapshot of a GraphArena. Bytes builds hand-made little-endian files, and
 * plain_node with one_node_file gives a valid one-node file that the malformed cases alter. The
 * tests fix the exact layout and check round trips byte for byte. They check how slots are reused
 * after loading and that maps are normalized on load. They check the descriptions given for
 * malformed, truncated, oversized and corrupted input. Finally they check that streamed writing
 * and chunked reading give the same bytes, and the same errors, as working in memory.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "snapshot/input_window.hpp"
#include "snapshot/largest_allocation.hpp"
#include "snapshot/piecewise_source.hpp"
#include "snapshot/snapshot_assembly.hpp"
#include "snapshot/snapshot_binary.hpp"
#include "snapshot/snapshot_fixture.hpp"
#include "store/maps_out_of_normal_form.hpp"

using namespace kel;
using namespace kel::testing;

namespace {

// Little-endian builder for hand-made snapshot bytes.
struct Bytes {
    std::string s;
    Bytes& u8(uint8_t v) {
        s.push_back(static_cast<char>(v));
        return *this;
    }
    Bytes& u32(uint32_t v) {
        // The lowest byte comes first: u32(0x01020304) appends 04 03 02 01.
        for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& text(std::string_view t) {
        // A text is a u64 length and then its raw bytes with no terminator, so "w" takes 9 bytes.
        u64(t.size());
        s += t;
        return *this;
    }
    // A one-dot clock takes 24 bytes: the dot count, the actor and the counter.
    Bytes& clock1(uint64_t counter) { return u64(1).u64(1).u64(counter); }  // {1: counter}
    // This list holds one slot with presence 0 and version 0, 13 bytes in all.
    Bytes& vacant_sentinel_list() { return u64(1).u8(0).u32(0); }
};

// A node with workspace "w", id and marker 7, no position or embedding, and
// one property p = v written by actor 1; `props` may replace the map.
Bytes& plain_node(Bytes& b, const std::function<void(Bytes&)>& props = {}) {
    // The fields in order are id 7, workspace tag 1 with "w", spatial tag 0, marker 7 and
    // embedding tag 0.
    b.u64(7).u8(1).text("w").u8(0).u64(7).u8(0);
    if (props) {
        props(b);
    } else {
        // Per the writes in the tests: the map clock, one entry "p" with two clocks, a set of one
        // member "v" with its clock, no set removals and then no map removals. That is 24 + 8 + 9
        // + 24 + 24 + 8 + 9 + 24 + 8 + 8 = 146 bytes.
        b.clock1(1).u64(1).text("p").clock1(1).clock1(1).u64(1).text("v").clock1(1).u64(0).u64(0);
    }
    return b;
}

// Node slots [sentinel, the node], then the vacant edge list.
std::string one_node_file(const std::function<void(Bytes&)>& node, uint32_t version = 1) {
    Bytes b;
    // The slot count is 2. The sentinel is vacant with version 0, and the node's presence byte is
    // 1.
    b.u64(2).u8(0).u32(0).u8(1);
    node(b);
    // The version follows the node. Odd is expected for an occupied slot, so the default of 1
    // decodes and 2 is refused.
    b.u32(version).vacant_sentinel_list();
    return b.s;
}

// Failure is expected, and the returned description is matched by substring.
std::string decode_error(std::string_view bytes) {
    std::string error;
    EXPECT_FALSE(decode_binary_snapshot(bytes, error).has_value());
    return error;
}

}  // namespace

// A fresh arena holds only the two sentinels, so its file is 13 + 13 bytes.
TEST(BinarySnapshot, FreshArenaIsTwentySixBytes) {
    const std::string bytes = encode_binary_snapshot(GraphArena());
    Bytes expected;
    expected.vacant_sentinel_list().vacant_sentinel_list();
    EXPECT_EQ(bytes, expected.s);
    EXPECT_EQ(bytes.size(), 26u);
}

TEST(BinarySnapshot, NodeFieldsAreWrittenInDeclaredOrderWithoutPadding) {
    GraphArena a;
    Node n;
    n.id = 7;
    n.marker = 7;
    n.workspace_id = OptionalText(std::string_view("w"));
    // Actor 1 writing p = v gives the map that plain_node writes by hand.
    n.properties.write(1, "p", "v");
    a.insert_node(std::move(n));
    const std::string expected = one_node_file([](Bytes& b) { plain_node(b); });
    EXPECT_EQ(encode_binary_snapshot(a), expected);
    // slot = 1 + 8 + (9 + w) + 1 + 8 + 1 + size(P) + 4, with P here 146 bytes
    EXPECT_EQ(expected.size(), 13u + 1 + 8 + 10 + 1 + 8 + 1 + 146 + 4 + 13);
}

TEST(BinarySnapshot, RoundTripIsByteIdenticalAndRebuildsTheFreeListHighestFirst) {
    const auto original = sample_arena();
    const std::string bytes = encode_binary_snapshot(*original);
    std::string error;
    auto slots = decode_binary_snapshot(bytes, error);
    ASSERT_TRUE(slots) << error;
    // install makes a GraphArena from the decoded slots and owns it.
    const auto owner = install(std::move(*slots));
    GraphArena& loaded = *owner;
    EXPECT_EQ(encode_binary_snapshot(loaded), bytes);
    EXPECT_EQ(loaded.nodes.len(), 3u);
    EXPECT_EQ(loaded.edges.len(), 4u);

    const Node* rich = loaded.nodes.get(NodeKey{3, 1});
    ASSERT_NE(rich, nullptr);
    // An id with the top bit set checks all 64 unsigned bits, and -42 checks that the signed
    // marker keeps its sign.
    EXPECT_EQ(rich->id, (uint64_t{1} << 63) + 5);
    EXPECT_EQ(rich->marker, -42);
    EXPECT_EQ((*rich->embedding)[7], 0.1f);
    EXPECT_EQ(rich->properties.unpack(), original->nodes.get(NodeKey{3, 1})->properties.unpack());

    // Vacant node slot 2 and edge slot 3 are the only free ones.
    EXPECT_EQ(loaded.insert_node(Node()), (NodeKey{2, 3}));
    EXPECT_EQ(loaded.insert_node(Node()), (NodeKey{5, 1}));
    EXPECT_EQ(loaded.edges.insert(Edge{}), (NodeKey{3, 3}));
}

TEST(BinarySnapshot, MembersAreWrittenNewestFirstAndReadBackInThatOrder) {
    MapState m;
    m.write(1, "p", "old");
    m.write(1, "p", "new");
    GraphArena a;
    Node n;
    n.properties = PropertyMap::pack(m);
    a.insert_node(std::move(n));
    const std::string bytes = encode_binary_snapshot(a);
    // Two writes by the same actor leave both members, and the newer is written first.
    EXPECT_LT(bytes.find("new"), bytes.find("old"));
    std::string error;
    auto slots = decode_binary_snapshot(bytes, error);
    ASSERT_TRUE(slots) << error;
    const Orswot set = slots->nodes.get(NodeKey{1, 1})->properties.unpack().find("p")->val;
    ASSERT_EQ(set.members.size(), 2u);
    EXPECT_EQ(set.members[0].text, "new");  // file order is the first-added order
    EXPECT_EQ(set.members[1].text, "old");
}

TEST(BinarySnapshot, PendingRemovalsRoundTrip) {
    MapState m;
    m.write(1, "p", "v");
    // The map-level removal has clock {2:5} and names keys p and q.
    m.deferred.push_back(Deferred{VClock{{{2, 5}}}, {"p", "q"}});
    // The set-level removal has a two-dot clock and names member x.
    m.entries[0].second.val.deferred.push_back(Deferred{VClock{{{3, 1}, {4, 2}}}, {"x"}});
    GraphArena a;
    Node n;
    n.properties = PropertyMap::pack(m);
    a.insert_node(std::move(n));
    std::string error;
    auto slots = decode_binary_snapshot(encode_binary_snapshot(a), error);
    ASSERT_TRUE(slots) << error;
    EXPECT_EQ(slots->nodes.get(NodeKey{1, 1})->properties.unpack(), m);
}

TEST(BinarySnapshot, RepeatedKeysInMapsKeepTheirLastValue) {
    // Dots {1: 4, 1: 9}, entries "b" then "a" then "b" again, members "x",
    // "y", "x" again: sorted where the map is ordered, last value kept.
    const std::string bytes = one_node_file([](Bytes& b) {
        plain_node(b, [](Bytes& m) {
            // The two dots for actor 1 must collapse to {1: 9}.
            m.u64(2).u64(1).u64(4).u64(1).u64(9);
            m.u64(3);
            m.text("b").clock1(1).clock1(1).u64(1).text("first b").clock1(1).u64(0);
            m.text("a").clock1(2).clock1(2).u64(0).u64(0);
            m.text("b").clock1(3).clock1(3).u64(3).text("x").clock1(1).text("y").clock1(2).text("x").clock1(3).u64(0);
            m.u64(0);
        });
    });
    std::string error;
    auto slots = decode_binary_snapshot(bytes, error);
    ASSERT_TRUE(slots) << error;
    const MapState m = slots->nodes.get(NodeKey{1, 1})->properties.unpack();
    EXPECT_EQ(m.clock.dots, (std::vector<Dot>{{1, 9}}));
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(m.entries[0].first, "a");
    EXPECT_EQ(m.entries[1].first, "b");
    const Orswot& set = m.entries[1].second.val;
    ASSERT_EQ(set.members.size(), 2u);
    EXPECT_EQ(set.members[0].text, "x");
    // The repeated "x" keeps the clock of its last occurrence, {1: 3}, and its first place.
    EXPECT_EQ(set.members[0].clock.dots, (std::vector<Dot>{{1, 3}}));
    EXPECT_EQ(set.members[1].text, "y");
}

// Maps saved with one part out of normal form each (a hand-built map is
// packed as it stands), then loaded: whatever the part, the loaded map is
// the normalized one, and a map already normal is loaded as it was.
TEST(BinarySnapshot, MapsOutOfNormalFormAreNormalizedWhereverThePartIs) {
    for (const MapCase& c : maps_out_of_normal_form()) {
        SCOPED_TRACE(c.what);
        MapState normalized = c.map;
        normalize_map(normalized);
        // The case's normal flag must match whether normalizing left the map unchanged.
        EXPECT_EQ(normalized == c.map, c.normal);
        GraphArena a;
        Node n;
        n.properties = PropertyMap::pack(c.map);
        a.insert_node(std::move(n));
        std::string error;
        auto slots = decode_binary_snapshot(encode_binary_snapshot(a), error);
        ASSERT_TRUE(slots) << error;
        EXPECT_EQ(slots->nodes.get(NodeKey{1, 1})->properties.unpack(), normalized);
    }
}

TEST(BinarySnapshot, MalformedInputFailsWithADescription) {
    auto with_map = [](std::function<void(Bytes&)> map) {
        return one_node_file([map](Bytes& b) { plain_node(b, map); });
    };
    auto edge_file = [](uint32_t type) {
        Bytes b;
        // The node list is only the sentinel. The edge list is the sentinel plus one occupied slot
        // of seven u32 fields, whose fifth is the type: type 3 decodes and type 4 is refused.
        b.vacant_sentinel_list().u64(2).u8(0).u32(0).u8(1).u32(1).u32(1).u32(1).u32(1).u32(type).u32(0).u32(1);
        return b.s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"empty input", "", "ends early"},
        {"no edge slots", Bytes().vacant_sentinel_list().s, "ends early"},
        {"presence byte 2", Bytes().u64(1).u8(2).u32(0).vacant_sentinel_list().s, "tag 2"},
        {"workspace tag 2", one_node_file([](Bytes& b) { b.u64(7).u8(2); }), "tag 2"},
        {"spatial tag 3", one_node_file([](Bytes& b) { b.u64(7).u8(0).u8(3); }), "tag 3"},
        {"embedding one byte short", Bytes().u64(2).u8(0).u32(0).u8(1).u64(7).u8(0).u8(0).u64(7).u8(1).s + std::string(3071, '\0'),
         "ends early"},
        {"workspace not UTF-8", one_node_file([](Bytes& b) { b.u64(7).u8(1).text("\xC3\x28"); }), "UTF-8"},
        {"overlong encoding", one_node_file([](Bytes& b) { b.u64(7).u8(1).text("\xC0\xAF"); }), "UTF-8"},
        {"property name not UTF-8",
         with_map([](Bytes& m) { m.clock1(1).u64(1).text("\xFF").clock1(1).clock1(1).u64(0).u64(0).u64(0); }), "UTF-8"},
        {"surrogate in a member",
         with_map([](Bytes& m) {
             m.clock1(1).u64(1).text("p").clock1(1).clock1(1).u64(1).text("\xED\xA0\x80").clock1(1).u64(0).u64(0);
         }),
         "UTF-8"},
        {"text longer than the input", one_node_file([](Bytes& b) { b.u64(7).u8(1).u64(1000).u8('w'); }), "exceeds"},
        {"edge type 4", edge_file(4), "edge_type"},
        {"occupied slot with even version", one_node_file([](Bytes& b) { plain_node(b); }, 2),
         "inconsistent occupation in Slot"},
        {"vacant slot with odd version", Bytes().u64(2).u8(0).u32(0).u8(0).u32(3).vacant_sentinel_list().s,
         "inconsistent occupation in Slot"},
        {"occupied sentinel",
         [] {
             Bytes b;
             b.u64(1).u8(1);
             plain_node(b);
             return b.u32(1).vacant_sentinel_list().s;
         }(),
         "first slot not empty"},
        {"no node slots", Bytes().u64(0).vacant_sentinel_list().s, "first slot not empty"},
        {"no edge slots listed", Bytes().vacant_sentinel_list().u64(0).s, "first slot not empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // decode_error runs a second time only to print the description on failure.
        EXPECT_NE(decode_error(c.bytes).find(c.error), std::string::npos) << decode_error(c.bytes);
    }
    // The valid file the cases are derived from decodes.
    std::string error;
    // Both base files decode, so each failure above comes from its own alteration.
    EXPECT_TRUE(decode_binary_snapshot(one_node_file([](Bytes& b) { plain_node(b); }), error)) << error;
    EXPECT_TRUE(decode_binary_snapshot(edge_file(3), error)) << error;
}

TEST(BinarySnapshot, HugeLengthPrefixesFailWithoutAllocating) {
    using Build = std::function<std::string(uint64_t)>;
    // Each builder puts the count n at one length prefix and ends the file right after it.
    const std::vector<std::pair<const char*, Build>> prefixes = {
        {"node slots", [](uint64_t n) { return Bytes().u64(n).u8(0).u32(0).s; }},
        {"workspace text", [](uint64_t n) { return one_node_file([n](Bytes& b) { b.u64(7).u8(1).u64(n); }); }},
        {"map clock dots",
         [](uint64_t n) { return one_node_file([n](Bytes& b) { plain_node(b, [n](Bytes& m) { m.u64(n); }); }); }},
        {"map entries",
         [](uint64_t n) { return one_node_file([n](Bytes& b) { plain_node(b, [n](Bytes& m) { m.clock1(1).u64(n); }); }); }},
        {"set members", [](uint64_t n) {
             return one_node_file([n](Bytes& b) {
                 plain_node(b, [n](Bytes& m) { m.clock1(1).u64(1).text("p").clock1(1).clock1(1).u64(n); });
             });
         }},
        {"pending removals",
         [](uint64_t n) { return one_node_file([n](Bytes& b) { plain_node(b, [n](Bytes& m) { m.clock1(1).u64(0).u64(n); }); }); }},
        {"removed items", [](uint64_t n) {
             return one_node_file([n](Bytes& b) { plain_node(b, [n](Bytes& m) { m.clock1(1).u64(0).u64(1).clock1(1).u64(n); }); });
         }},
    };
    for (const auto& [name, build] : prefixes) {
        // Each count is far beyond what the few bytes left could hold.
        for (uint64_t n : {uint64_t{1} << 60, uint64_t{1} << 31, UINT64_MAX}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(n));
            const std::string bytes = build(n);
            std::string error;
            bool ok = true;
            const size_t largest =
                largest_allocation_during([&] { ok = decode_binary_snapshot(bytes, error).has_value(); });
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find("exceeds"), std::string::npos) << error;
            // Staying under 4096 bytes shows that no buffer or container was sized from the prefix
            // before it was refused.
            EXPECT_LT(largest, 4096u);
        }
    }
}

TEST(BinarySnapshot, EveryTruncationFails) {
    const std::string bytes = encode_binary_snapshot(*sample_arena());
    // Every proper prefix, from empty up to one byte short, must fail with a description.
    for (size_t len = 0; len < bytes.size(); ++len) {
        std::string error;
        ASSERT_FALSE(decode_binary_snapshot(std::string_view(bytes).substr(0, len), error)) << len;
        ASSERT_FALSE(error.empty());
    }
}

TEST(BinarySnapshot, CorruptedFilesEitherFailOrDecodeToAStableArena) {
    // Whatever a corrupted file decodes to must encode to a file that decodes
    // to the same arena again: no half-built values slip through.
    const std::string valid = encode_binary_snapshot(*sample_arena());
    // The fixed seed makes all 3000 corruptions repeat on every run.
    std::mt19937_64 rng(20260101);
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = valid;
        if (round % 10 == 0) {
            // Every tenth round replaces the file with up to 63 random bytes.
            bytes.resize(rng() % 64);
            for (char& c : bytes) c = static_cast<char>(rng());
        } else {
            // Corruptions near the start hit the structure; most of the
            // file is embedding floats, which take any bits.
            const size_t span = round % 2 ? bytes.size() : std::min<size_t>(bytes.size(), 400);
            for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
                bytes[rng() % span] = static_cast<char>(rng());
        }
        std::string error;
        auto slots = decode_binary_snapshot(bytes, error);
        if (!slots) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        ++decoded;
        // The first re-encode of a corrupted decode must itself decode, and the second pass must
        // reproduce it byte for byte.
        const std::string again = encode_binary_snapshot(*install(std::move(*slots)));
        auto reread = decode_binary_snapshot(again, error);
        ASSERT_TRUE(reread) << error;
        EXPECT_EQ(encode_binary_snapshot(*install(std::move(*reread))), again);
    }
    // At least one corrupted file must decode, or the stability check never ran.
    EXPECT_GT(decoded, 0);
}

namespace {

// The sample arena plus a property text longer than a decoder's window.
std::unique_ptr<GraphArena> arena_with_a_long_text() {
    auto arena = sample_arena();
    Node n;
    // The text is 1.5 windows of 'x' followed by the two bytes of "é", so the UTF-8 check and the
    // copy cross window refills.
    n.properties.write(1, "long", std::string(InputWindow::kDefaultCapacity * 3 / 2, 'x') + "\xC3\xA9");
    arena->insert_node(std::move(n));
    return arena;
}

}  // namespace

TEST(BinarySnapshot, StreamingThroughAnyBufferSizeWritesAndReadsTheSameBytes) {
    const auto arena = arena_with_a_long_text();
    const std::string bytes = encode_binary_snapshot(*arena);
    for (size_t capacity : {size_t{1}, size_t{100}, size_t{4096}}) {
        SCOPED_TRACE(capacity);
        std::string streamed;
        // StringOutput writes into streamed in pieces of at most capacity bytes. A capacity of 1
        // flushes after every byte.
        StringOutput out(streamed, capacity);
        write_binary_snapshot(*arena, out);
        // Comparing with == inside EXPECT_TRUE avoids printing the large strings on failure.
        EXPECT_TRUE(streamed == bytes);
    }
    // Pieces as the file gives them, chunks as the decoder reads them in
    // place: every field spans two chunks somewhere, the long text many.
    for (const auto& [piece, chunk] : {std::pair<size_t, size_t>{1, 7}, {7, 1}, {7, 64}, {1 << 16, 4096},
                                       {1 << 16, ReadAhead::kDefaultChunkBytes}}) {
        SCOPED_TRACE(::testing::Message() << "piece " << piece << ", chunk " << chunk);
        PiecewiseSource source(bytes, piece);
        std::string error;
        auto slots = decode_binary_snapshot(source, error, nullptr, chunk);
        ASSERT_TRUE(slots) << error;
        EXPECT_TRUE(encode_binary_snapshot(*install(std::move(*slots))) == bytes);
    }
}

TEST(BinarySnapshot, ReadingInPiecesFailsWithTheSameDescriptionAsReadingFromMemory) {
    const std::string valid = encode_binary_snapshot(*sample_arena());
    std::mt19937_64 rng(7);
    std::vector<std::string> broken;
    // The step grows with the length, for example 3 bytes once len reaches 128, so truncations
    // stay dense at the start.
    for (size_t len = 0; len < valid.size(); len += 1 + len / 64) broken.push_back(valid.substr(0, len));
    for (int i = 0; i < 200; ++i) {
        std::string bytes = valid;
        // One byte is changed within the first 400, where the structure is.
        bytes[rng() % 400] = static_cast<char>(rng());
        broken.push_back(bytes);
    }
    for (const std::string& bytes : broken) {
        std::string in_memory;
        const bool ok = decode_binary_snapshot(bytes, in_memory).has_value();
        for (const size_t chunk : {size_t{3}, size_t{64}}) {
            std::string in_pieces;
            PiecewiseSource source(bytes, 5);
            EXPECT_EQ(decode_binary_snapshot(source, in_pieces, nullptr, chunk).has_value(), ok);
            // The decoder must fail or succeed the same way in both modes, and the description
            // text must match exactly.
            EXPECT_EQ(in_pieces, in_memory);
        }
    }
}
