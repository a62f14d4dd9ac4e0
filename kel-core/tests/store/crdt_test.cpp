/*
 * Checks the property-map write protocol and its packed form. `MapState::write(actor, name,
 * value)` advances the actor's counter in the map clock and stamps the entry, its set and the
 * written member with it, keeping entries in name order. `PropertyMap::pack` makes a compact form
 * that `unpack` returns unchanged; it reads members newest first, and `from_writes` must build the
 * same packed form from a list of writes.
 */
#include <gtest/gtest.h>

#include "store/property_map.hpp"

using namespace kel;

// developer_id was the second write, so its entry, set and member clocks all read 1:2.
TEST(MapState, RecordWritesStampActorOneCountersInOrder) {
    MapState m;
    m.write(1, "node_type", "Rule");
    m.write(1, "developer_id", "d");
    m.write(1, "rule_text", "r");
    EXPECT_EQ(m.clock.dots, (std::vector<Dot>{{1, 3}}));
    const Entry* dev = m.find("developer_id");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->clock.dots, (std::vector<Dot>{{1, 2}}));
    EXPECT_EQ(dev->val.clock.dots, (std::vector<Dot>{{1, 2}}));
    ASSERT_EQ(dev->val.members.size(), 1u);
    EXPECT_EQ(dev->val.members[0].clock.dots, (std::vector<Dot>{{1, 2}}));
    EXPECT_EQ(m.entries[0].first, "developer_id");  // entries in name order
    EXPECT_EQ(m.entries[2].first, "rule_text");
}

// Writes a, b, a take counters 1, 2 and 3. Rewriting "a" moves its clock to 1:3 instead of adding
// a third member, and yield order puts it first.
TEST(MapState, RewritingAMemberAddsADotAndKeepsOneMember) {
    MapState m;
    m.write(1, "p", "a");
    m.write(1, "p", "b");
    m.write(1, "p", "a");
    const Orswot& set = m.find("p")->val;
    ASSERT_EQ(set.members.size(), 2u);
    EXPECT_EQ(set.members[0].clock.dots, (std::vector<Dot>{{1, 3}}));
    auto order = set.yield_order();
    EXPECT_EQ(order[0]->text, "a");  // newest first
    EXPECT_EQ(order[1]->text, "b");
}

// Clock dots sort by actor, so actor 1 comes before the creation-time actor t even though it was
// written later.
TEST(MapState, GenericInsertActorIsItsCreationTime) {
    MapState m;
    const uint64_t t = 1733512345678;
    m.write(t, "semantic_insight", "x");
    m.write(t, "node_type", "KnowledgeItem");
    EXPECT_EQ(m.clock.dots, (std::vector<Dot>{{t, 2}}));
    m.write(1, "extra", "y");
    EXPECT_EQ(m.clock.dots, (std::vector<Dot>{{1, 1}, {t, 2}}));
}

// `value` gives the newest member and `members` lists them newest first, so index 1 is the older
// text. A name never written gives no value from either call.
TEST(PropertyMap, PackedFormRoundTripsAndReadsNewestFirst) {
    MapState m;
    m.write(1, "node_type", "ProactiveInsight");
    m.write(1, "insight_json", "{\"text\":\"hi\"}");
    m.write(1, "insight_json", "{\"delivered\":true,\"text\":\"hi\"}");
    PropertyMap p = PropertyMap::pack(m);
    EXPECT_EQ(p.unpack(), m);
    EXPECT_EQ(p.value(intern("insight_json")), "{\"delivered\":true,\"text\":\"hi\"}");
    auto members = p.members(intern("insight_json"));
    ASSERT_TRUE(members.has_value());
    EXPECT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[1], "{\"text\":\"hi\"}");
    EXPECT_FALSE(p.value(intern("never_written")).has_value());
    EXPECT_FALSE(p.members(intern("never_written")).has_value());
}

// Both members carry counter 4 from different actors; the tie keeps the order they were added. An
// empty set has no value but still lists as present and counts in `all()`.
TEST(PropertyMap, EqualCountersKeepFirstAddedOrderAndEmptySetsReadAsNothing) {
    MapState m;
    Entry e;
    e.val.members.push_back({"first", VClock{{{1, 4}}}});
    e.val.members.push_back({"second", VClock{{{2, 4}}}});
    m.entries.emplace_back("p", e);
    m.entries.emplace_back("q", Entry{});
    PropertyMap p = PropertyMap::pack(m);
    EXPECT_EQ(p.value(intern("p")), "first");
    EXPECT_FALSE(p.value(intern("q")).has_value());
    EXPECT_TRUE(p.members(intern("q")).has_value());
    EXPECT_EQ(p.all().size(), 2u);
}

TEST(PropertyMap, WriteOnPackedMapAppliesTheProtocol) {
    PropertyMap p;
    p.write(1, "a", "x");
    p.write(1, "b", "y");
    EXPECT_EQ(p.unpack().clock.dots, (std::vector<Dot>{{1, 2}}));
    EXPECT_EQ(p.value(intern("b")), "y");
}

namespace {
using PropList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Compares the packed form built directly from writes with step-by-step writes, both after
// unpacking and by packed size.
void expect_direct_packing_matches_protocol(uint64_t actor, PropList props) {
    MapState state;
    for (const auto& [name, value] : props) state.write(actor, name, value);
    EXPECT_EQ(PropertyMap::from_writes(actor, props).unpack(), state);
    EXPECT_EQ(PropertyMap::from_writes(actor, props).packed_size(), PropertyMap::pack(state).packed_size());
}
}  // namespace

TEST(PropertyMap, DirectRecordPackingMatchesTheWriteProtocol) {
    expect_direct_packing_matches_protocol(1, {{"node_type", "Rule"}, {"developer_id", "d"}, {"rule_text", "r"}});
    expect_direct_packing_matches_protocol(1733512345678, {{"semantic_insight", "x"}, {"node_type", "KnowledgeItem"}});
    expect_direct_packing_matches_protocol(1, {{"b", "same"}, {"a", "same"}, {"b", "other"}});
    // The value holds a NUL byte, given an explicit length of 2.
    expect_direct_packing_matches_protocol(1, {{"only", std::string_view("\0x", 2)}});
    expect_direct_packing_matches_protocol(1, {});
}
