// Reading the JSON snapshot: nlohmann's SAX events drive a fixed-shape state
// machine, so that a repeated field key is seen, integers stay exact and no
// tree of the whole document is built.
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshot/input_window.hpp"
#include "snapshot/snapshot_json.hpp"

namespace kel {
namespace {

using SaxJson = nlohmann::json;

// The structure has a fixed depth (eleven levels down to a dot); unknown
// values may nest a little more before the document is refused.
constexpr size_t kMaxSnapshotDepth = 32;

enum class Shape : uint8_t {
    Arena, NodeSlots, EdgeSlots, NodeSlot, EdgeSlot, Node, Spatial, Embedding,
    Map, MapEntries, Entry, Orswot, Members, Clock, Dots, Deferred, Edge, Key, Skip,
};

// Field names of the object shapes, in declared order; a field's index is its
// bit in the frame's `seen` mask.
struct Fields {
    std::array<std::string_view, 6> names;
    int count;
    uint32_t required;
};

const Fields* fields_of(Shape s) {
    // The arena requires both of its fields (0b11), so a document lacking either "nodes" or
    // "edges" fails when the arena object closes.
    static const Fields arena{{"nodes", "edges"}, 2, 0b11};
    // Slots share this table whether they hold nodes or edges; field 0 is read as a node or an
    // edge depending on the frame's shape.
    static const Fields slot{{"value", "version"}, 2, 0b10};  // no "value" means vacant
    // Files without "workspace_id", "spatial" or "embedding" load with the
    // field absent; "id", "marker" and "properties" are required.
    static const Fields node{{"id", "workspace_id", "spatial", "marker", "embedding", "properties"}, 6, 0b101001};
    // A property map and a set both use this table, so a set object also names its members
    // "entries"; want() sends field 1 of an Orswot frame to Members rather than MapEntries.
    static const Fields map{{"clock", "entries", "deferred"}, 3, 0b111};
    static const Fields entry{{"clock", "val"}, 2, 0b11};
    static const Fields clock{{"dots"}, 1, 0b1};
    static const Fields edge{{"source", "target", "edge_type", "weight"}, 4, 0b1111};
    static const Fields key{{"idx", "version"}, 2, 0b11};
    switch (s) {
        case Shape::Arena: return &arena;
        case Shape::NodeSlot:
        case Shape::EdgeSlot: return &slot;
        case Shape::Node: return &node;
        case Shape::Map:
        case Shape::Orswot: return &map;
        case Shape::Entry: return &entry;
        case Shape::Clock: return &clock;
        case Shape::Edge: return &edge;
        case Shape::Key: return &key;
        default: return nullptr;
    }
}

// A frame's field holds this after a key that matches none of the shape's names, so want() reports
// the following value as Ignored.
constexpr int kUnknownField = -1;

// What the next value in the document must be.
enum class Want : uint8_t {
    Arena, NodeSlots, EdgeSlots, NodeSlot, EdgeSlot, NodeOrNull, EdgeOrNull, SlotVersion,
    NodeId, Workspace, Spatial, Marker, Embedding, Properties, Float,
    MapClock, MapEntries, MapDeferred, Entry, EntryClock, Orswot, SetClock, Members, SetDeferred, MemberClock,
    Dots, Counter, EdgeSource, EdgeTarget, EdgeType, Weight, KeyIndex, KeyVersion, Ignored, Nothing,
};

// Gives the expected part of a type error, for example "invalid type: a string, expected an
// unsigned 32-bit integer".
const char* describe(Want w) {
    switch (w) {
        case Want::Arena: return "an arena object";
        case Want::NodeSlots:
        case Want::EdgeSlots: return "a list of slots";
        case Want::NodeSlot:
        case Want::EdgeSlot: return "a slot object";
        case Want::NodeOrNull: return "a node object or null";
        case Want::EdgeOrNull: return "an edge object or null";
        case Want::SlotVersion:
        case Want::KeyIndex:
        case Want::KeyVersion: return "an unsigned 32-bit integer";
        case Want::NodeId:
        case Want::Counter: return "an unsigned 64-bit integer";
        case Want::Marker: return "a signed 64-bit integer";
        case Want::Workspace: return "a string or null";
        case Want::Spatial: return "a list of 2 numbers or null";
        case Want::Embedding: return "a list of 768 numbers or null";
        case Want::Float:
        case Want::Weight: return "a number";
        case Want::Properties: return "a property map object";
        case Want::MapClock:
        case Want::EntryClock:
        case Want::SetClock:
        case Want::MemberClock: return "a version vector object";
        case Want::MapEntries: return "an object of property entries";
        case Want::Members: return "an object of set members";
        case Want::MapDeferred:
        case Want::SetDeferred: return "an empty object of pending removals";
        case Want::Entry: return "an entry object";
        case Want::Orswot: return "a set object";
        case Want::Dots: return "an object of dots";
        case Want::EdgeSource:
        case Want::EdgeTarget: return "a key object";
        case Want::EdgeType: return "an edge type name";
        case Want::Ignored: return "any value";
        case Want::Nothing: return "the end of the input";
    }
    return "";
}

// One frame per open object or array. For object shapes, field and seen track keys. For lists,
// items is both the count checked at the close and the index of the next number in a position or
// embedding.
struct Frame {
    Shape shape;
    int field = kUnknownField;  // the field whose value comes next
    uint32_t seen = 0;
    size_t items = 0;  // array elements so far
};

// Actor keys of "dots" are decimal texts of an unsigned 64-bit integer
// without sign, blanks or leading zeros.
std::optional<uint64_t> parse_actor(std::string_view k) {
    // Leading zeros are refused, so "007" fails while "0" passes.
    if (k.empty() || (k.size() > 1 && k[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    const auto r = std::from_chars(k.data(), k.data() + k.size(), v);
    // The end-pointer test refuses trailing text such as "12a". from_chars also refuses a sign,
    // leading blanks and values above 2^64-1 here.
    if (r.ec != std::errc() || r.ptr != k.data() + k.size()) return std::nullopt;
    return v;
}

// The SAX handler for nlohmann's parser. Each callback returns false to stop the parse, and error_
// keeps only the first message stored, so a later generic message cannot hide the specific one.
class SnapshotReader {
public:
    using RawNode = SlotMap<Node>::RawSlot;
    using RawEdge = SlotMap<Edge>::RawSlot;

    // nlohmann SAX interface
    bool null() { return scalar([&](Want w) { return on_null(w); }, "null"); }
    // No field of the snapshot takes a boolean, so a boolean passes only where the value is
    // ignored.
    bool boolean(bool) { return scalar([](Want) { return false; }, "a boolean"); }
    // nlohmann reports negative integers here and non-negative ones through number_unsigned. The
    // negative flag keeps the wrapped unsigned copy from ever being used as a value.
    bool number_integer(SaxJson::number_integer_t v) {
        return scalar([&](Want w) { return on_integer(w, v < 0, static_cast<uint64_t>(v), v); }, "an integer");
    }
    bool number_unsigned(SaxJson::number_unsigned_t v) {
        return scalar([&](Want w) { return on_integer(w, false, v, 0); }, "an integer");
    }
    // Any number with a fraction or exponent arrives here and is narrowed to float. set_float
    // accepts only Float and Weight, so 1.5 in an integer field fails with a type error.
    bool number_float(SaxJson::number_float_t v, const SaxJson::string_t&) {
        return scalar([&](Want w) { return set_float(w, static_cast<float>(v)); }, "a floating-point number");
    }
    bool string(SaxJson::string_t& s) {
        return scalar([&](Want w) { return on_string(w, s); }, "a string");
    }
    bool binary(SaxJson::binary_t&) { return fail("unexpected binary value"); }
    bool start_object(std::size_t);
    bool key(SaxJson::string_t& k);
    bool end_object();
    bool start_array(std::size_t);
    bool end_array();
    // A syntax error replaces the message only when no earlier failure has already stored one.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    // Both slot maps exist only after both lists have closed and passed their checks.
    std::optional<ArenaSlots> result() {
        if (!nodes_ || !edges_) return std::nullopt;
        return ArenaSlots{std::move(*nodes_), std::move(*edges_)};
    }
    const std::string& error() const { return error_; }

private:
    Want want() const;
    template <class F>
    bool scalar(F&& accept, const char* found) {
        const Want w = want();
        if (w == Want::Ignored) return true;
        if (!accept(w)) return error_.empty() ? type_error(found, w) : false;
        count_item();
        return true;
    }
    bool on_null(Want w);
    bool on_integer(Want w, bool negative, uint64_t as_unsigned, int64_t as_signed);
    bool on_string(Want w, std::string& s);
    bool set_float(Want w, float v);
    // Frames of ignored values count toward the limit too, so deeply nested unknown data is
    // refused at 32 open levels.
    bool push(Shape s) {
        if (stack_.size() >= kMaxSnapshotDepth)
            return fail("nesting deeper than " + std::to_string(kMaxSnapshotDepth) + " levels");
        stack_.push_back(Frame{s});
        return true;
    }
    bool finish_object(const Frame& f);
    // One more element in the enclosing list (only lists look at the count).
    void count_item() {
        if (!stack_.empty()) ++stack_.back().items;
    }
    bool type_error(const char* found, Want w) {
        return fail(std::string("invalid type: ") + found + ", expected " + describe(w));
    }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    // Runs a completion step that may throw the slot checks.
    template <class F>
    bool checked(F&& step) {
        try {
            step();
            return true;
        } catch (const SnapshotFormatError& e) {
            return fail(e.what());
        }
    }

    std::vector<Frame> stack_;
    // Set when the arena object closes. want() then answers Nothing, so any further value is a
    // type error.
    bool done_ = false;
    std::string error_;

    // Raw slots in document order, gathered until their list closes and then handed to
    // slot_map_from.
    std::vector<RawNode> node_slots_;
    std::vector<RawEdge> edge_slots_;
    std::optional<SlotMap<Node>> nodes_;
    std::optional<SlotMap<Edge>> edges_;

    // The value under construction at each level; the structure is not
    // recursive, so one of each suffices.
    std::optional<Node> slot_node_;
    std::optional<Edge> slot_edge_;
    uint32_t slot_version_ = 0;
    Node node_;
    MapState map_;
    std::string entry_name_;
    Entry entry_;
    Member member_;
    // Points at whichever clock is being read (the map's, an entry's, a set's or a member's), so
    // Counter and Dots handling need not know which one it is.
    VClock* clock_target_ = nullptr;
    uint64_t actor_ = 0;
    // Points into slot_edge_ at the source or target key, chosen when the key object opens.
    NodeKey* key_target_ = nullptr;
};

// Derives the expected next value from the top frame and, for objects, the field the last key
// selected. Indexing the field tables is in range because the object's key event sets field to
// 0..count-1 before any value arrives, and kUnknownField returns earlier.
Want SnapshotReader::want() const {
    if (stack_.empty()) return done_ ? Want::Nothing : Want::Arena;
    const Frame& f = stack_.back();
    if (fields_of(f.shape) && f.field == kUnknownField) return Want::Ignored;
    switch (f.shape) {
        case Shape::Arena: return f.field == 0 ? Want::NodeSlots : Want::EdgeSlots;
        case Shape::NodeSlots: return Want::NodeSlot;
        case Shape::EdgeSlots: return Want::EdgeSlot;
        case Shape::NodeSlot: return f.field == 0 ? Want::NodeOrNull : Want::SlotVersion;
        case Shape::EdgeSlot: return f.field == 0 ? Want::EdgeOrNull : Want::SlotVersion;
        case Shape::Node: {
            static constexpr Want kNodeFields[] = {Want::NodeId, Want::Workspace, Want::Spatial,
                                                   Want::Marker, Want::Embedding, Want::Properties};
            return kNodeFields[f.field];
        }
        case Shape::Spatial:
        case Shape::Embedding: return Want::Float;
        case Shape::Map: {
            static constexpr Want kMapFields[] = {Want::MapClock, Want::MapEntries, Want::MapDeferred};
            return kMapFields[f.field];
        }
        case Shape::MapEntries: return Want::Entry;
        // Field 0 of an entry is its clock and field 1 ("val") is the set object.
        case Shape::Entry: return f.field == 0 ? Want::EntryClock : Want::Orswot;
        case Shape::Orswot: {
            static constexpr Want kSetFields[] = {Want::SetClock, Want::Members, Want::SetDeferred};
            return kSetFields[f.field];
        }
        case Shape::Members: return Want::MemberClock;
        case Shape::Clock: return Want::Dots;
        case Shape::Dots: return Want::Counter;
        case Shape::Edge: {
            static constexpr Want kEdgeFields[] = {Want::EdgeSource, Want::EdgeTarget, Want::EdgeType, Want::Weight};
            return kEdgeFields[f.field];
        }
        case Shape::Key: return f.field == 0 ? Want::KeyIndex : Want::KeyVersion;
        // Deferred is ignored here only in name: key() refuses every key inside it, so only an
        // empty object passes.
        case Shape::Deferred:
        case Shape::Skip: return Want::Ignored;
    }
    return Want::Ignored;
}

// null is accepted where a slot is vacant or an optional field is absent. Anywhere else on_null
// returns false and the caller stores a type error.
bool SnapshotReader::on_null(Want w) {
    switch (w) {
        case Want::NodeOrNull: slot_node_.reset(); return true;
        case Want::EdgeOrNull: slot_edge_.reset(); return true;
        case Want::Workspace: node_.workspace_id = OptionalText(); return true;
        case Want::Spatial: node_.spatial.reset(); return true;
        case Want::Embedding: node_.embedding.reset(); return true;
        default: return false;
    }
}

bool SnapshotReader::on_integer(Want w, bool negative, uint64_t as_unsigned, int64_t as_signed) {
    auto out_of_range = [&](const char* expected) {
        return fail("invalid value: integer `" + (negative ? std::to_string(as_signed) : std::to_string(as_unsigned)) +
                    "`, expected " + expected);
    };
    // Rejects negatives and anything above 4294967295; for example, 4294967296 gives "invalid
    // value: integer `4294967296`".
    auto u32 = [&](uint32_t& out) {
        if (negative || as_unsigned > UINT32_MAX) return out_of_range("an unsigned 32-bit integer");
        out = static_cast<uint32_t>(as_unsigned);
        return true;
    };
    auto u64 = [&](uint64_t& out) {
        if (negative) return out_of_range("an unsigned 64-bit integer");
        out = as_unsigned;
        return true;
    };
    switch (w) {
        case Want::SlotVersion: return u32(slot_version_);
        case Want::KeyIndex: return u32(key_target_->idx);
        case Want::KeyVersion: return u32(key_target_->version);
        case Want::NodeId: return u64(node_.id);
        // The actor comes from the key just read in the dots object. Pairs are appended in
        // document order and normalized when the dots object closes.
        case Want::Counter: {
            uint64_t counter = 0;
            if (!u64(counter)) return false;
            clock_target_->dots.push_back({actor_, counter});
            return true;
        }
        case Want::Marker:
            // Non-negative values arrive unsigned, so 9223372036854775808 fails here. A negative
            // value always fits as read.
            if (!negative && as_unsigned > static_cast<uint64_t>(INT64_MAX)) return out_of_range("a signed 64-bit integer");
            node_.marker = negative ? as_signed : static_cast<int64_t>(as_unsigned);
            return true;
        case Want::Float:
        case Want::Weight:
            // Integers are accepted in number fields; for example, a weight of 3 is stored as
            // 3.0f.
            return set_float(w, negative ? static_cast<float>(as_signed) : static_cast<float>(as_unsigned));
        default: return false;
    }
}

// Weight writes into the edge that start_object engaged. A position or embedding writes at index
// items, which counts the numbers so far: the first number goes to [0], and scalar() then raises
// items to 1.
bool SnapshotReader::set_float(Want w, float v) {
    if (w == Want::Weight) {
        slot_edge_->weight = v;
        return true;
    }
    if (w != Want::Float) return false;
    Frame& f = stack_.back();
    if (f.shape == Shape::Spatial) {
        // Excess is refused before writing, so the array is never indexed past its end. A short
        // list is caught when it closes.
        if (f.items >= 2) return fail("invalid length: more than 2 numbers in a position");
        (*node_.spatial)[f.items] = v;
    } else {
        if (f.items >= kEmbeddingDims) return fail("invalid length: more than 768 numbers in an embedding");
        (*node_.embedding)[f.items] = v;
    }
    return true;
}

// The workspace takes any string. The edge type must match a known name, and an unknown name gets
// its own message rather than a type error.
bool SnapshotReader::on_string(Want w, std::string& s) {
    if (w == Want::Workspace) {
        node_.workspace_id = OptionalText(std::string_view(s));
        return true;
    }
    if (w == Want::EdgeType) {
        const auto type = edge_type_from_name(s);
        if (!type) return fail("unknown edge type \"" + s + "\"");
        slot_edge_->edge_type = *type;
        return true;
    }
    return false;
}

// Opens a frame for the expected object and resets the state that level fills. Slots clear their
// value and version, a node starts from a fresh Node and MapState, and an edge is engaged so its
// fields can be written in place.
bool SnapshotReader::start_object(std::size_t) {
    const Want w = want();
    Shape shape;
    switch (w) {
        case Want::Arena: shape = Shape::Arena; break;
        case Want::NodeSlot:
            shape = Shape::NodeSlot;
            slot_node_.reset();
            slot_version_ = 0;
            break;
        case Want::EdgeSlot:
            shape = Shape::EdgeSlot;
            slot_edge_.reset();
            slot_version_ = 0;
            break;
        case Want::NodeOrNull:
            shape = Shape::Node;
            node_ = Node();
            map_ = MapState();
            break;
        case Want::EdgeOrNull:
            shape = Shape::Edge;
            slot_edge_.emplace();
            break;
        case Want::Properties: shape = Shape::Map; break;
        case Want::MapEntries:
        case Want::Members: shape = w == Want::MapEntries ? Shape::MapEntries : Shape::Members; break;
        case Want::MapDeferred:
        case Want::SetDeferred: shape = Shape::Deferred; break;
        case Want::Entry:
            shape = Shape::Entry;
            entry_ = Entry();
            break;
        case Want::Orswot: shape = Shape::Orswot; break;
        case Want::MapClock:
        case Want::EntryClock:
        case Want::SetClock:
        case Want::MemberClock:
            shape = Shape::Clock;
            // The Want alone tells which clock this object fills. Clearing its dots discards
            // anything left from an earlier object of the same kind.
            clock_target_ = w == Want::MapClock     ? &map_.clock
                            : w == Want::EntryClock ? &entry_.clock
                            : w == Want::SetClock   ? &entry_.val.clock
                                                    : &member_.clock;
            clock_target_->dots.clear();
            break;
        case Want::Dots: shape = Shape::Dots; break;
        case Want::EdgeSource:
        case Want::EdgeTarget:
            shape = Shape::Key;
            key_target_ = w == Want::EdgeSource ? &slot_edge_->source : &slot_edge_->target;
            break;
        // An object under an unknown field opens a Skip frame, whose keys and values are all
        // ignored.
        case Want::Ignored: shape = Shape::Skip; break;
        default: return type_error("an object", w);
    }
    return push(shape);
}

// For object shapes, the key is looked up linearly among the declared names and its bit is set in
// seen, so a repeated key fails. An unknown key leaves field at kUnknownField. For the other
// shapes, the key is data.
bool SnapshotReader::key(SaxJson::string_t& k) {
    Frame& f = stack_.back();
    if (const Fields* fields = fields_of(f.shape)) {
        f.field = kUnknownField;
        for (int i = 0; i < fields->count; ++i) {
            if (fields->names[i] != k) continue;
            if (f.seen & (1u << i)) return fail("duplicate field `" + k + "`");
            f.seen |= 1u << i;
            f.field = i;
            break;
        }
        return true;
    }
    switch (f.shape) {
        // The property name is held until its entry object closes and is appended with it.
        case Shape::MapEntries: entry_name_ = std::move(k); return true;
        case Shape::Members:
            // The key is the member's text. Its clock is cleared here and filled by the object
            // that follows; the member is added to the set when that clock closes.
            member_.text = std::move(k);
            member_.clock.dots.clear();
            return true;
        case Shape::Dots:
            if (const auto actor = parse_actor(k)) {
                actor_ = *actor;
                return true;
            }
            return fail("invalid actor \"" + k + "\", expected a decimal unsigned 64-bit integer");
        case Shape::Deferred: return fail("pending removals cannot be read from JSON: their keys are version vectors");
        default: return true;  // Skip
    }
}

// Checks required fields first. For example, a node with only "id" and "marker" has seen 0b001001,
// so missing is 0b100000 and the message names `properties`. The shape's value is then completed
// into its parent's state.
bool SnapshotReader::finish_object(const Frame& f) {
    if (const Fields* fields = fields_of(f.shape)) {
        const uint32_t missing = fields->required & ~f.seen;
        for (int i = 0; i < fields->count; ++i)
            if (missing & (1u << i)) return fail("missing field `" + std::string(fields->names[i]) + "`");
    }
    switch (f.shape) {
        case Shape::Arena: done_ = true; return true;
        case Shape::NodeSlot:
            return checked([&] {
                // check_slot_occupation throws when the presence of a value and the version
                // disagree, and checked() turns that into a failure.
                check_slot_occupation(slot_node_.has_value(), slot_version_);
                node_slots_.push_back(RawNode{std::move(slot_node_), slot_version_});
                slot_node_.reset();
            });
        case Shape::EdgeSlot:
            return checked([&] {
                check_slot_occupation(slot_edge_.has_value(), slot_version_);
                edge_slots_.push_back(RawEdge{slot_edge_, slot_version_});
            });
        case Shape::Map: normalize_entries(map_.entries); return true;
        case Shape::Node:
            // Engaging slot_node_ is what marks the enclosing slot as occupied when it closes.
            node_.properties = PropertyMap::pack(map_);
            slot_node_.emplace(std::move(node_));
            return true;
        case Shape::Entry: map_.entries.emplace_back(std::move(entry_name_), std::move(entry_)); return true;
        case Shape::Orswot: normalize_members(entry_.val.members); return true;
        case Shape::Dots: normalize_clock(*clock_target_); return true;
        // The clock's own frame is already popped, so stack_.back() is the parent. Only a clock
        // directly under Members belongs to a member. The other clocks were filled in place
        // through clock_target_.
        case Shape::Clock:
            if (!stack_.empty() && stack_.back().shape == Shape::Members)
                entry_.val.members.push_back(std::move(member_));
            return true;
        default: return true;
    }
}

// The frame is copied before the pop because finish_object looks at the parent through
// stack_.back(). Counting afterwards credits the closed object to the enclosing list.
bool SnapshotReader::end_object() {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (!finish_object(f)) return false;
    count_item();
    return true;
}

// A position or embedding gets its storage when its list opens, so set_float can write each number
// as it arrives.
bool SnapshotReader::start_array(std::size_t) {
    const Want w = want();
    switch (w) {
        case Want::NodeSlots: return push(Shape::NodeSlots);
        case Want::EdgeSlots: return push(Shape::EdgeSlots);
        case Want::Spatial:
            node_.spatial.emplace();
            return push(Shape::Spatial);
        case Want::Embedding:
            node_.embedding = std::make_unique<Embedding>();
            return push(Shape::Embedding);
        case Want::Ignored: return push(Shape::Skip);
        default: return type_error("a list", w);
    }
}

bool SnapshotReader::end_array() {
    const Frame f = stack_.back();
    stack_.pop_back();
    bool ok = true;
    switch (f.shape) {
        // slot_map_from may throw its slot-map checks; checked() turns a throw into a stored
        // message.
        case Shape::NodeSlots: ok = checked([&] { nodes_ = slot_map_from<Node>(std::move(node_slots_)); }); break;
        case Shape::EdgeSlots: ok = checked([&] { edges_ = slot_map_from<Edge>(std::move(edge_slots_)); }); break;
        case Shape::Spatial:
            // A position must hold exactly two numbers; for example, [1.0] gives "invalid length
            // 1, expected a position of 2 numbers".
            if (f.items != 2) ok = fail("invalid length " + std::to_string(f.items) + ", expected a position of 2 numbers");
            break;
        case Shape::Embedding:
            if (f.items != kEmbeddingDims)
                ok = fail("invalid length " + std::to_string(f.items) + ", expected an embedding of 768 numbers");
            break;
        default: break;
    }
    if (ok) count_item();
    return ok;
}

// nlohmann reads its input through a pair of iterators; these step through
// an InputWindow, refilling it as the parser goes.
class WindowIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    // A default-constructed iterator has no window and is always at the end.
    WindowIterator() = default;  // the end
    explicit WindowIterator(InputWindow& in, std::optional<uint64_t>& nul_at) : in_(&in), nul_at_(&nul_at) {}

    // Each call reads the byte at the window's current position.
    char operator*() const {
        const char c = *in_->data();
        // The parser takes a NUL byte for the end of the input; the text
        // would then pass as whatever came before it.
        if (c == '\0' && !*nul_at_) *nul_at_ = in_->offset();
        return c;
    }
    WindowIterator& operator++() {
        // Advancing consumes one byte, and the window refills from its source as needed.
        in_->consume(1);
        return *this;
    }
    // Only ever compared with the end.
    bool operator==(const WindowIterator& other) const { return at_end() == other.at_end(); }

private:
    bool at_end() const { return !in_ || in_->at_end(); }

    InputWindow* in_ = nullptr;
    std::optional<uint64_t>* nul_at_ = nullptr;
};

// The strict flag makes the parser refuse anything but whitespace after the top-level value. A
// recorded NUL takes priority over every other outcome, because the parser would have treated it
// as the end and might have reported success.
std::optional<ArenaSlots> decode(InputWindow& in, std::string& error) {
    SnapshotReader reader;
    std::optional<uint64_t> nul_at;
    const bool ok = SaxJson::sax_parse(WindowIterator(in, nul_at), WindowIterator(), &reader,
                                       nlohmann::detail::input_format_t::json, /*strict=*/true);
    std::optional<ArenaSlots> slots;
    if (nul_at) {
        error = "syntax error: NUL byte at byte " + std::to_string(*nul_at) + " is not allowed in JSON text";
    } else {
        if (ok) slots = reader.result();
        // "invalid snapshot" is stored only when the reader left no message of its own.
        if (!slots) error = reader.error().empty() ? "invalid snapshot" : reader.error();
    }
    return slots;
}

}  // namespace

// Both entry points wrap their input in an InputWindow and share decode().
std::optional<ArenaSlots> decode_json_snapshot(std::string_view text, std::string& error) {
    InputWindow in(text);
    return decode(in, error);
}

std::optional<ArenaSlots> decode_json_snapshot(ByteSource& source, std::string& error) {
    InputWindow in(source);
    return decode(in, error);
}

}  // namespace kel
