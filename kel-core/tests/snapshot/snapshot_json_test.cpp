/*
 * Exercises the JSON snapshot codec end to end: `to_json` and `write_json_snapshot` turn a
 * `GraphArena` into text, `decode_json_snapshot` parses text or a `PiecewiseSource` into
 * `ArenaSlots`, and the fixture's `install` rebuilds an arena from them so it can be written
 * again. The helpers assemble documents from slot strings, putting a node after the vacant
 * sentinel slot each list needs. The tests cover the exact canonical text, round trips checked
 * against the binary form, lenient inputs that normalize, malformed inputs whose error must
 * contain a given phrase, truncation, streaming through small buffers, and NUL bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "snapshot/piecewise_source.hpp"
#include "snapshot/snapshot_binary.hpp"
#include "snapshot/snapshot_fixture.hpp"
#include "snapshot/snapshot_json.hpp"

using namespace kel;
using namespace kel::testing;

namespace {

// A vacant slot: null value and even version. Every node and edge list must begin with one, or
// decoding fails with "first slot not empty".
constexpr std::string_view kVacant = R"({"value":null,"version":0})";

// The edge list defaults to the lone sentinel, so node-only documents stay valid.
// `arena_text(kVacant)` is exactly the text of a fresh arena.
std::string arena_text(std::string_view node_slots, std::string_view edge_slots = kVacant) {
    return "{\"nodes\":[" + std::string(node_slots) + "],\"edges\":[" + std::string(edge_slots) + "]}";
}

// A property map holding p = {v} written by actor 1.
constexpr std::string_view kMap =
    R"({"clock":{"dots":{"1":1}},"entries":{"p":{"clock":{"dots":{"1":1}},"val":{"clock":{"dots":{"1":1}},"entries":{"v":{"dots":{"1":1}}},"deferred":{}}}},"deferred":{}})";

// The default node (id 5, marker 5, workspace "w", no position or embedding, properties `kMap`)
// lists its fields in the writer's order, so `one_node(node_text())` is already canonical.
std::string node_text(std::string_view id = "5", std::string_view props = kMap) {
    return R"({"id":)" + std::string(id) +
           R"(,"workspace_id":"w","spatial":null,"marker":5,"embedding":null,"properties":)" + std::string(props) + "}";
}

// Puts the node in slot 1 after the sentinel. The version is spliced in as raw text so cases can
// pass values that are even or wider than 32 bits.
std::string one_node(std::string_view node, std::string_view version = "1") {
    return arena_text(std::string(kVacant) + R"(,{"value":)" + std::string(node) + R"(,"version":)" +
                      std::string(version) + "}");
}

// Decode, install and encode again. A failed decode records the error as a test failure and
// returns an empty string, so the caller's comparison fails as well.
std::string reencoded(std::string_view text) {
    std::string error;
    auto slots = decode_json_snapshot(text, error);
    EXPECT_TRUE(slots) << error;
    return slots ? install(std::move(*slots))->to_json() : "";
}

}  // namespace

// A fresh arena holds only the two vacant sentinel slots.
TEST(JsonSnapshot, FreshArena) {
    EXPECT_EQ(GraphArena().to_json(), R"({"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0}]})");
}

// Three writes by actor 1 take counters 1, 2 and 3 in call order, so the map clock reads 1:3. Each
// entry carries its own write's counter (node_type 1, developer_id 2, rule_text 3), yet entries
// are written in name order. The slot's version is 1 because slot 1 is occupied for the first
// time.
TEST(JsonSnapshot, RuleSlotIsWrittenWithFieldsInDeclaredOrder) {
    GraphArena a;
    a.insert_node(rule_node());
    const std::string slot =
        R"({"value":{"id":1733512345678,"workspace_id":"w","spatial":null,"marker":1733512345678,"embedding":null,)"
        R"("properties":{"clock":{"dots":{"1":3}},"entries":{)"
        R"("developer_id":{"clock":{"dots":{"1":2}},"val":{"clock":{"dots":{"1":2}},"entries":{"d":{"dots":{"1":2}}},"deferred":{}}},)"
        R"("node_type":{"clock":{"dots":{"1":1}},"val":{"clock":{"dots":{"1":1}},"entries":{"Rule":{"dots":{"1":1}}},"deferred":{}}},)"
        R"("rule_text":{"clock":{"dots":{"1":3}},"val":{"clock":{"dots":{"1":3}},"entries":{"r":{"dots":{"1":3}}},"deferred":{}}}},)"
        R"("deferred":{}}},"version":1})";
    EXPECT_EQ(a.to_json(), arena_text(std::string(kVacant) + "," + slot));
}

TEST(JsonSnapshot, FloatsAsBinary32TextAndEdgesByVariantName) {
    GraphArena a;
    Node n;
    n.spatial = std::array<float, 2>{1e-7f, 4096.5f};
    n.embedding = std::make_unique<Embedding>();
    n.embedding->fill(0.0f);
    (*n.embedding)[0] = 0.1f;
    (*n.embedding)[1] = 1e13f;
    (*n.embedding)[2] = std::numeric_limits<float>::quiet_NaN();
    (*n.embedding)[3] = -std::numeric_limits<float>::infinity();
    (*n.embedding)[4] = -0.0f;
    a.insert_node(std::move(n));
    // Neither endpoint names an occupied slot, yet the edge is still written; the target index
    // 4294967295 is the largest 32-bit index.
    a.edges.insert(Edge{NodeKey{1, 1}, NodeKey{4294967295u, 7}, EdgeType::Trajectory, 0.3f});
    const std::string text = a.to_json();
    EXPECT_NE(text.find(R"("spatial":[1e-7,4096.5])"), std::string::npos);
    // NaN and negative infinity both come out as null. The remaining dimensions were filled with
    // zero, so 0.0 follows.
    EXPECT_NE(text.find(R"("embedding":[0.1,1e+13,null,null,-0.0,0.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"({"source":{"idx":1,"version":1},"target":{"idx":4294967295,"version":7},)"
                        R"("edge_type":"Trajectory","weight":0.3})"),
              std::string::npos);
    // A non-finite float is written as null, and null does not load.
    std::string error;
    EXPECT_FALSE(decode_json_snapshot(text, error));
    EXPECT_NE(error.find("null"), std::string::npos) << error;
}

// A deferred removal (actor 2, counter 1) on the set under "p" has no JSON form, so writing throws
// instead of producing text.
TEST(JsonSnapshot, PendingRemovalsCannotBeWritten) {
    MapState m;
    m.write(1, "p", "v");
    m.entries[0].second.val.deferred.push_back(Deferred{VClock{{{2, 1}}}, {"v"}});
    GraphArena a;
    Node n;
    n.properties = PropertyMap::pack(m);
    a.insert_node(std::move(n));
    EXPECT_THROW(a.to_json(), JsonSnapshotError);
}

// The sample arena has removed node and edge slots, a node with no workspace, and weights such as
// 1e20. Matching binary encodings show the JSON form loses nothing the binary form keeps.
TEST(JsonSnapshot, RoundTripMatchesTheBinaryForm) {
    const auto original = sample_arena();
    const std::string text = original->to_json();
    std::string error;
    auto slots = decode_json_snapshot(text, error);
    ASSERT_TRUE(slots) << error;
    const auto loaded = install(std::move(*slots));
    EXPECT_EQ(loaded->to_json(), text);
    EXPECT_EQ(encode_binary_snapshot(*loaded), encode_binary_snapshot(*original));
    // Slot 2 went from version 1 to 2 when its node was removed. The loaded arena still reuses it
    // and gives version 3, so the vacant slot and its version survived the text.
    EXPECT_EQ(loaded->insert_node(Node()), (NodeKey{2, 3}));  // the vacant slot
}

// Each lenient input must decode and re-encode to the canonical text. Later duplicates win. Actors
// sort as numbers (9 before 10, though "10" sorts first as text), and property names sort by name.
// Values at the ends of u64, i64 and u32 stay exact, and an integer weight of 2 is written back as
// 2.0.
TEST(JsonSnapshot, AcceptedVariantsLoadAsTheirCanonicalForm) {
    struct Case {
        const char* name;
        std::string input;
        std::string canonical;
    };
    const std::string canonical_node = one_node(node_text());
    const std::vector<Case> cases = {
        {"unknown keys at every level are ignored",
         R"({"x":{"nodes":[1,{"a":[]}]},"nodes":[{"value":null,"version":0,"extra":true},{"value":{"id":5,"more":[[{}]],"workspace_id":"w","spatial":null,"marker":5,"embedding":null,"properties":{"clock":{"dots":{"1":1},"u":1},"entries":{"p":{"clock":{"dots":{"1":1}},"val":{"clock":{"dots":{"1":1}},"entries":{"v":{"dots":{"1":1}}},"deferred":{},"z":null},"y":"s"}},"deferred":{},"w":0}},"version":1}],"edges":[{"value":null,"version":0}],"zz":-1.5})",
         canonical_node},
        {"fields in another order",
         R"({"edges":[{"version":0,"value":null}],"nodes":[{"version":0},{"version":1,"value":{"properties":)" +
             std::string(kMap) + R"(,"marker":5,"embedding":null,"spatial":null,"workspace_id":"w","id":5}}]})",
         canonical_node},
        {"optional node fields may be left out",
         one_node(R"({"id":5,"marker":5,"properties":)" + std::string(kMap) + "}"),
         one_node(R"({"id":5,"workspace_id":null,"spatial":null,"marker":5,"embedding":null,"properties":)" +
                  std::string(kMap) + "}")},
        {"a repeated actor keeps its last counter; actors sort numerically",
         one_node(node_text("5", R"({"clock":{"dots":{"10":1,"9":2,"10":4}},"entries":{},"deferred":{}})")),
         one_node(node_text("5", R"({"clock":{"dots":{"9":2,"10":4}},"entries":{},"deferred":{}})"))},
        {"a repeated property keeps its last entry",
         one_node(node_text("5", R"({"clock":{"dots":{}},"entries":{"q":{"clock":{"dots":{"1":1}},"val":{"clock":{"dots":{}},"entries":{},"deferred":{}}},"p":{"clock":{"dots":{"1":2}},"val":{"clock":{"dots":{}},"entries":{},"deferred":{}}},"q":{"clock":{"dots":{"1":3}},"val":{"clock":{"dots":{}},"entries":{},"deferred":{}}}},"deferred":{}})")),
         one_node(node_text("5", R"({"clock":{"dots":{}},"entries":{"p":{"clock":{"dots":{"1":2}},"val":{"clock":{"dots":{}},"entries":{},"deferred":{}}},"q":{"clock":{"dots":{"1":3}},"val":{"clock":{"dots":{}},"entries":{},"deferred":{}}}},"deferred":{}})"))},
        {"a repeated member keeps its last version vector",
         one_node(node_text("5", R"({"clock":{"dots":{"1":3}},"entries":{"p":{"clock":{"dots":{"1":3}},"val":{"clock":{"dots":{"1":3}},"entries":{"a":{"dots":{"1":1}},"b":{"dots":{"1":2}},"a":{"dots":{"1":3}}},"deferred":{}}}},"deferred":{}})")),
         one_node(node_text("5", R"({"clock":{"dots":{"1":3}},"entries":{"p":{"clock":{"dots":{"1":3}},"val":{"clock":{"dots":{"1":3}},"entries":{"a":{"dots":{"1":3}},"b":{"dots":{"1":2}}},"deferred":{}}}},"deferred":{}})"))},
        {"integers beyond 2^53 stay exact",
         arena_text(std::string(kVacant) +
                    R"(,{"value":{"id":18446744073709551615,"workspace_id":null,"spatial":null,"marker":-9223372036854775808,"embedding":null,"properties":{"clock":{"dots":{"18446744073709551615":9007199254740993}},"entries":{},"deferred":{}}},"version":4294967295})"),
         arena_text(std::string(kVacant) +
                    R"(,{"value":{"id":18446744073709551615,"workspace_id":null,"spatial":null,"marker":-9223372036854775808,"embedding":null,"properties":{"clock":{"dots":{"18446744073709551615":9007199254740993}},"entries":{},"deferred":{}}},"version":4294967295})")},
        {"integer floats and blanks",
         " " + arena_text(kVacant, std::string(kVacant) + R"(, {"value" : {"source":{"idx":1,"version":1},"target":{"idx":2,"version":1},"edge_type":"PathogenLink","weight":2}, "version":1})") + "\n",
         arena_text(kVacant, std::string(kVacant) + R"(,{"value":{"source":{"idx":1,"version":1},"target":{"idx":2,"version":1},"edge_type":"PathogenLink","weight":2.0},"version":1})")},
    };
    // SCOPED_TRACE names the case in any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reencoded(c.input), c.canonical);
    }
}

// Each document must fail to decode with an error containing the listed phrase. The checks cover
// field duplication and absence, integer ranges (ids u64, markers i64, versions u32), exact array
// lengths, edge types by name only, canonical decimal actor keys, slot parity and sentinels, and
// nesting depth.
TEST(JsonSnapshot, MalformedDocumentsFailWithADescription) {
    const std::string node = node_text();
    // Replaces the first occurrence of `from` in the default node, then wraps the result as slot
    // 1.
    auto with_node = [&](std::string_view from, std::string_view to) {
        std::string n = node;
        n.replace(n.find(from), from.size(), to);
        return one_node(n);
    };
    // Forty nested arrays, placed under an unknown key; the depth limit applies even to values the
    // decoder would skip.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"nodes\":", "parse error"},
        {"trailing text", arena_text(kVacant) + "x", "parse error"},
        {"root is a list", "[]", "invalid type"},
        {"repeated arena field", R"({"nodes":[{"value":null,"version":0}],"nodes":[],"edges":[]})", "duplicate field `nodes`"},
        {"repeated slot field", arena_text(R"({"value":null,"version":0,"version":0})"), "duplicate field `version`"},
        {"repeated node field", with_node(R"("marker":5)", R"("marker":5,"id":6)"), "duplicate field `id`"},
        {"repeated dots field", with_node(R"({"dots":{"1":1}})", R"({"dots":{"1":1},"dots":{}})"), "duplicate field `dots`"},
        {"missing nodes", R"({"edges":[{"value":null,"version":0}]})", "missing field `nodes`"},
        {"missing id", with_node(R"("id":5,)", ""), "missing field `id`"},
        {"missing slot version", arena_text(R"({"value":null})"), "missing field `version`"},
        {"negative id", with_node(R"("id":5)", R"("id":-5)"), "invalid value"},
        {"fractional id", with_node(R"("id":5)", R"("id":5.0)"), "invalid type"},
        {"id beyond 64 bits", with_node(R"("id":5)", R"("id":18446744073709551616)"), "invalid type"},
        {"marker beyond 63 bits", with_node(R"("marker":5)", R"("marker":9223372036854775808)"), "invalid value"},
        {"version beyond 32 bits", one_node(node, "4294967297"), "invalid value"},
        {"workspace of the wrong type", with_node(R"("workspace_id":"w")", R"("workspace_id":7)"), "invalid type"},
        {"null inside a position", with_node(R"("spatial":null)", R"("spatial":[null,1])"), "invalid type: null"},
        {"position of three", with_node(R"("spatial":null)", R"("spatial":[1,2,3])"), "invalid length"},
        {"position of one", with_node(R"("spatial":null)", R"("spatial":[1])"), "invalid length"},
        {"embedding of 767", [&] {
             // The list holds one zero plus 766 more, so 767 values, one short of the required
             // embedding length.
             std::string e = "[0";
             for (int i = 1; i < 767; ++i) e += ",0";
             return with_node(R"("embedding":null)", R"("embedding":)" + e + "]");
         }(), "invalid length 767"},
        {"unknown edge type",
         arena_text(kVacant, std::string(kVacant) + R"(,{"value":{"source":{"idx":1,"version":1},"target":{"idx":1,"version":1},"edge_type":"Other","weight":1},"version":1})"),
         "unknown edge type"},
        {"edge type by index",
         arena_text(kVacant, std::string(kVacant) + R"(,{"value":{"source":{"idx":1,"version":1},"target":{"idx":1,"version":1},"edge_type":0,"weight":1},"version":1})"),
         "invalid type"},
        {"null weight",
         arena_text(kVacant, std::string(kVacant) + R"(,{"value":{"source":{"idx":1,"version":1},"target":{"idx":1,"version":1},"edge_type":"Generic","weight":null},"version":1})"),
         "invalid type: null"},
        {"actor with a leading zero", with_node(R"({"dots":{"1":1}})", R"({"dots":{"01":1}})"), "invalid actor"},
        {"negative actor", with_node(R"({"dots":{"1":1}})", R"({"dots":{"-1":1}})"), "invalid actor"},
        {"actor beyond 64 bits", with_node(R"({"dots":{"1":1}})", R"({"dots":{"18446744073709551616":1}})"), "invalid actor"},
        {"pending removal", with_node(R"(,"deferred":{}})", R"(,"deferred":{"x":[]}})"), "pending removals"},
        {"vacant slot with odd version", arena_text(R"({"value":null,"version":0},{"value":null,"version":1})"),
         "inconsistent occupation in Slot"},
        {"occupied slot with even version", one_node(node, "2"), "inconsistent occupation in Slot"},
        {"occupied sentinel", arena_text(R"({"value":)" + node + R"(,"version":1})"), "first slot not empty"},
        {"no node slots", arena_text(""), "first slot not empty"},
        {"no edge slots", arena_text(kVacant, ""), "first slot not empty"},
        {"deep unknown value", R"({"x":)" + deep + "," + arena_text(kVacant).substr(1), "nesting deeper"},
    };
    // Each case must fail, and its description must contain the expected phrase.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(decode_json_snapshot(c.text, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Every proper prefix of a valid document, down to the empty string, must be rejected rather than
// read as a shorter arena.
TEST(JsonSnapshot, EveryTruncationFails) {
    const auto arena = sample_arena();
    // NodeKey{3, 1} is the rich node: it was the third insertion and holds the first version of
    // its slot.
    arena->node_mut(NodeKey{3, 1})->embedding.reset();  // 768 numbers add nothing new, only time
    const std::string text = arena->to_json();
    for (size_t len = 0; len < text.size(); ++len) {
        std::string error;
        ASSERT_FALSE(decode_json_snapshot(std::string_view(text).substr(0, len), error)) << len;
    }
}

// Writing through output buffers of 1, 100 and 4096 bytes must produce exactly the `to_json` text.
// Reading from pieces of 1, 7 and 65536 bytes must rebuild an arena that writes that same text.
TEST(JsonSnapshot, StreamingThroughAnyBufferSizeWritesAndReadsTheSameText) {
    const auto arena = sample_arena();
    const std::string text = arena->to_json();
    for (size_t capacity : {size_t{1}, size_t{100}, size_t{4096}}) {
        SCOPED_TRACE(capacity);
        std::string streamed;
        StringOutput out(streamed, capacity);
        write_json_snapshot(*arena, out);
        EXPECT_EQ(streamed, text);
    }
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 16}) {
        SCOPED_TRACE(piece);
        PiecewiseSource source(text, piece);
        std::string error;
        auto slots = decode_json_snapshot(source, error);
        ASSERT_TRUE(slots) << error;
        EXPECT_EQ(install(std::move(*slots))->to_json(), text);
    }
}

// The step `1 + len / 32` checks every prefix up to 32 bytes and then spaces the cuts wider; at
// length 64, for example, it advances by 3. Reading in 3-byte pieces must give the same error text
// as reading from memory.
TEST(JsonSnapshot, ReadingInPiecesFailsWithTheSameDescriptionAsReadingFromMemory) {
    const auto arena = sample_arena();
    arena->node_mut(NodeKey{3, 1})->embedding.reset();
    const std::string text = arena->to_json();
    for (size_t len = 0; len < text.size(); len += 1 + len / 32) {
        const std::string_view cut = std::string_view(text).substr(0, len);
        std::string in_memory, in_pieces;
        ASSERT_FALSE(decode_json_snapshot(cut, in_memory));
        PiecewiseSource source(cut, 3);
        ASSERT_FALSE(decode_json_snapshot(source, in_pieces));
        EXPECT_EQ(in_pieces, in_memory);
    }
}

TEST(JsonSnapshot, ANulByteAnywhereFailsTheDecode) {
    // The parser would take the NUL for the end of the text and accept what
    // came before it.
    const std::string valid = arena_text(kVacant);
    const std::string node = node_text();
    // `valid.substr(9)` drops the 9 characters of `{"nodes":`, so that case's NUL sits between the
    // key and its list. `find("\"w\"") + 2` points just past `"w`, putting the NUL inside the
    // workspace text.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"after the document", valid + std::string(1, '\0')},
        {"after the document, then more text", valid + std::string("\0garbage", 8)},
        {"before the document", std::string(1, '\0') + valid},
        {"between tokens", "{\"nodes\":" + std::string(1, '\0') + valid.substr(9)},
        {"inside a text", one_node(node_text().replace(node.find("\"w\"") + 2, 0, std::string(1, '\0')))},
    };
    // Both the in-memory reader and the 4-byte piecewise reader must reject the text and name the
    // NUL.
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(decode_json_snapshot(text, error));
        EXPECT_NE(error.find("NUL"), std::string::npos) << error;
        PiecewiseSource source(text, 4);
        EXPECT_FALSE(decode_json_snapshot(source, error));
        EXPECT_NE(error.find("NUL"), std::string::npos) << error;
    }
    // The same documents without the NUL decode, so each failure above comes from the NUL alone.
    std::string error;
    EXPECT_TRUE(decode_json_snapshot(valid, error)) << error;
    EXPECT_TRUE(decode_json_snapshot(one_node(node), error)) << error;
}
