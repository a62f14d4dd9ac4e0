#include <gtest/gtest.h>

#include "journal/node_record.hpp"
#include "snapshot/snapshot_assembly.hpp"
#include "store/maps_out_of_normal_form.hpp"

using namespace kel;
using namespace kel::testing;

namespace {

std::string record_of(const MapState& map) {
    Node n;
    n.id = 7;
    n.workspace_id = OptionalText(std::optional<std::string_view>("ws"));
    n.properties = PropertyMap::pack(map);
    std::string out;
    append_node(n, out);
    return out;
}

}  // namespace

// A journaled node's map, whatever part of it is out of normal form, is
// replayed normalized; a normal one as it was, to the byte of its packed form.
TEST(NodeRecord, MapsOutOfNormalFormAreNormalizedWhereverThePartIs) {
    for (const MapCase& c : maps_out_of_normal_form()) {
        SCOPED_TRACE(c.what);
        MapState normalized = c.map;
        normalize_map(normalized);
        const std::string record = record_of(c.map);
        std::string_view in = record;
        Node n;
        const auto error = read_node(in, n);
        ASSERT_FALSE(error) << *error;
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(n.id, 7u);
        EXPECT_EQ(n.properties.unpack(), normalized);
        std::string again;
        n.properties.append_portable(again);
        std::string expected;
        PropertyMap::pack(normalized).append_portable(expected);
        EXPECT_EQ(again, expected);
    }
}

// Every cut of a record is refused with a reason, and so is a property
// without a name, wherever the map's reading is when it meets it.
TEST(NodeRecord, CutOrNamelessRecordsAreRefused) {
    MapState m;
    m.write(1, "p", "v");
    m.write(1, "q", "w");
    const std::string record = record_of(m);
    for (size_t cut = 0; cut < record.size(); ++cut) {
        std::string_view in(record.data(), cut);
        Node n;
        EXPECT_TRUE(read_node(in, n)) << "cut at " << cut;
    }
    for (const MapCase& c : maps_out_of_normal_form()) {
        SCOPED_TRACE(c.what);
        MapState nameless = c.map;
        nameless.entries[0].first = "";
        const std::string bad = record_of(nameless);
        std::string_view in = bad;
        Node n;
        EXPECT_EQ(read_node(in, n), "a node that does not decode: a property without a name");
    }
}
