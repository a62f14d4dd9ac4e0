#include "snapshot/snapshot_binary.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "json/utf8_check.hpp"
#include "snapshot/input_window.hpp"
#include "store/little_endian.hpp"
#include "store/packed_bytes.hpp"
#include "store/recent_texts.hpp"

namespace kel {
namespace {

constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

class Writer {
public:
    explicit Writer(OutputBuffer& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) { fixed<4>(v); }
    void u64(uint64_t v) { fixed<8>(v); }
    void i64(int64_t v) { fixed<8>(static_cast<uint64_t>(v)); }
    void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
    void text(std::string_view s) {
        u64(s.size());
        out_.append(s);
    }
    void embedding(const Embedding& e) {
        if constexpr (kLittleEndianHost) {
            out_.append(reinterpret_cast<const char*>(e.data()), sizeof(float) * e.size());
        } else {
            for (float v : e) f32(v);
        }
    }
    void clock(const VClock& c) {
        u64(c.dots.size());
        for (const Dot& d : c.dots) {
            u64(d.actor);
            u64(d.counter);
        }
    }
    void deferred(const std::vector<Deferred>& ds) {
        u64(ds.size());
        for (const Deferred& d : ds) {
            clock(d.clock);
            u64(d.items.size());
            for (const std::string& s : d.items) text(s);
        }
    }
    void map(const MapState& m) {
        clock(m.clock);
        u64(m.entries.size());
        for (const auto& [name, entry] : m.entries) {
            text(name);
            clock(entry.clock);
            clock(entry.val.clock);
            u64(entry.val.members.size());
            for (const Member* member : entry.val.yield_order()) {
                text(member->text);
                clock(member->clock);
            }
            deferred(entry.val.deferred);
        }
        deferred(m.deferred);
    }
    void node(const Node& n) {
        u64(n.id);
        const auto workspace = n.workspace_id.get();
        u8(workspace ? 1 : 0);
        if (workspace) text(*workspace);
        u8(n.spatial ? 1 : 0);
        if (n.spatial) {
            f32((*n.spatial)[0]);
            f32((*n.spatial)[1]);
        }
        i64(n.marker);
        u8(n.embedding ? 1 : 0);
        if (n.embedding) embedding(*n.embedding);
        map(n.properties.unpack());
    }
    void key(NodeKey k) {
        u32(k.idx);
        u32(k.version);
    }
    void edge(const Edge& e) {
        key(e.source);
        key(e.target);
        u32(static_cast<uint32_t>(e.edge_type));
        f32(e.weight);
    }
    template <class T, class F>
    void slots(const SlotMap<T>& map, F&& value) {
        u64(map.slot_count());
        for (const auto& slot : map.slots()) {
            u8(slot.value ? 1 : 0);
            if (slot.value) value(*slot.value);
            u32(slot.version);
        }
    }

private:
    template <int N>
    void fixed(uint64_t v) {
        char* b = out_.reserve(N);
        store_little_endian<N>(b, v);
        out_.commit(b + N);
    }

    OutputBuffer& out_;
};

// Smallest encodings, used to refuse a length prefix that the remaining bytes
// cannot possibly hold before anything is allocated for it.
constexpr size_t kMinSlot = 1 + 4;         // presence byte and version
constexpr size_t kMinDot = 8 + 8;          // actor, counter
constexpr size_t kMinEntry = 8 + 8 + 24;   // name, entry clock, empty set
constexpr size_t kMinMember = 8 + 8;       // text, version vector
constexpr size_t kMinDeferred = 8 + 8;     // clock, item count
constexpr size_t kMinNode = 8 + 1 + 1 + 8 + 1 + 3 * 8;  // id, three absent options, marker, empty map
constexpr size_t kMinEdge = 8 + 8 + 4 + 4;              // two keys, type, weight
constexpr size_t kEmbeddingBytes = sizeof(float) * kEmbeddingDims;

class Reader {
public:
    explicit Reader(InputWindow& in) : in_(in) {}

    uint8_t u8() {
        need(1);
        const auto v = static_cast<uint8_t>(*in_.data());
        in_.consume(1);
        return v;
    }
    uint32_t u32() { return static_cast<uint32_t>(fixed<4>()); }
    uint64_t u64() { return fixed<8>(); }
    int64_t i64() { return static_cast<int64_t>(fixed<8>()); }
    float f32() { return std::bit_cast<float>(u32()); }

    // An option tag or presence byte: 0 or 1.
    bool tag(const char* what) {
        const uint64_t at = offset();
        const uint8_t t = u8();
        if (t > 1) fail_tag(what, t, at);
        return t == 1;
    }
    // A count of items of at least `kMinItemBytes` each.
    template <size_t kMinItemBytes>
    uint64_t count() {
        const uint64_t at = offset();
        const uint64_t n = u64();
        if (n > in_.remaining() / kMinItemBytes) fail_length(n, at);
        return n;
    }
    // Valid until the next read.
    std::string_view text() {
        const uint64_t at = offset();
        const uint64_t n = count<1>();
        need(n);
        std::string_view s(in_.data(), n);
        if (!is_valid_utf8(s)) fail_utf8(at);
        in_.consume(n);
        return s;
    }
    std::unique_ptr<Embedding> embedding() {
        need(kEmbeddingBytes);  // before allocating
        auto e = std::make_unique_for_overwrite<Embedding>();
        if constexpr (kLittleEndianHost) {
            std::memcpy(e->data(), in_.data(), kEmbeddingBytes);
            in_.consume(kEmbeddingBytes);
        } else {
            for (float& v : *e) v = f32();
        }
        return e;
    }
    // A node's property map, read straight into its packed form. A map in
    // normal form (every clock's actors ascending, names ascending, members
    // distinct, no deferred removals: every map this module saves) is kept
    // as read; any other is normalized through MapState first, as it would
    // be when built from its parts.
    PropertyMap properties() {
        packed_.clear();
        bool normal = packed_clock();
        const uint64_t entries = count<kMinEntry>();
        packed_.varint(entries);
        for (uint64_t i = 0; i < entries; ++i) {
            const std::string_view name = text();
            if (i > 0 && !(std::string_view(last_name_) < name)) normal = false;
            last_name_.assign(name);
            packed_.varint(intern(name));
            const size_t body = packed_.size();
            normal &= packed_clock();  // the entry's
            normal &= packed_clock();  // its set's
            normal &= packed_members();
            normal &= packed_deferred();
            packed_.prefix_length(body);
        }
        normal &= packed_deferred();
        if (packed_.size() > UINT32_MAX) throw std::length_error("property map too large");
        PropertyMap read = PropertyMap::from_packed(packed_.data(), packed_.size());
        if (normal) return read;
        MapState state = read.unpack();
        normalize_map(state);
        return PropertyMap::pack(state);
    }
    Node node() {
        Node n;
        n.id = u64();
        if (tag("workspace_id")) n.workspace_id = workspaces_.get(text());
        if (tag("spatial")) {
            const float x = f32();
            const float y = f32();
            n.spatial = std::array<float, 2>{x, y};
        }
        n.marker = i64();
        if (tag("embedding")) n.embedding = embedding();
        n.properties = properties();
        return n;
    }
    NodeKey key() {
        const uint32_t idx = u32();
        const uint32_t version = u32();
        return NodeKey{idx, version};
    }
    Edge edge() {
        Edge e;
        e.source = key();
        e.target = key();
        const uint64_t at = offset();
        const uint32_t variant = u32();
        const auto type = edge_type_from_index(variant);
        if (!type)
            fail("invalid edge_type variant index " + std::to_string(variant) + " at byte " + std::to_string(at) +
                 ", expected 0 to 3");
        e.edge_type = *type;
        e.weight = f32();
        return e;
    }
    // `listing`, if any, follows the slots as they are filled (node slots only).
    template <class T, class F>
    SlotMap<T> slots(const char* what, size_t min_value_bytes, F&& value, ListingAlongDecode* listing = nullptr) {
        using Slot = typename SlotMap<T>::Slot;
        const uint64_t n = count<kMinSlot>();
        // Room for as many slots as the remaining bytes can hold values, so
        // that a plausible count is decoded in place without regrowing, while
        // a count of mostly vacant slots cannot reserve far beyond the input.
        std::vector<Slot> slots;
        slots.reserve(std::min<uint64_t>(n, in_.remaining() / (kMinSlot + min_value_bytes)));
        // The listing reads slots while later ones are filled: only when
        // they never move. It is stopped before the slots can be freed.
        if constexpr (std::is_same_v<T, Node>) {
            if (listing && (slots.capacity() < n || !listing->begin(slots.data(), n))) listing = nullptr;
        } else {
            listing = nullptr;
        }
        struct StopListing {
            ListingAlongDecode* listing;
            ~StopListing() {
                if (listing) listing->abandon();
            }
        } stop{listing};
        constexpr uint64_t kAnnounceEvery = 1024;
        for (uint64_t i = 0; i < n; ++i) {
            Slot& slot = slots.emplace_back();
            if (tag(what)) slot.value.emplace(value());
            slot.version = u32();
            check_slot_occupation(slot.value.has_value(), slot.version);
            if (listing && i % kAnnounceEvery == kAnnounceEvery - 1) listing->decoded(i + 1);
        }
        if (listing) listing->finish();
        return slot_map_from<T>(std::move(slots));
    }

private:
    // The parts of a packed map, each returning whether it is in normal form.
    bool packed_clock() {
        const uint64_t n = count<kMinDot>();
        packed_.varint(n);
        bool ascending = true;
        uint64_t last = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t actor = u64();
            ascending &= i == 0 || actor > last;
            last = actor;
            packed_.varint(actor);
            packed_.varint(u64());
        }
        return ascending;
    }
    // Members are compared with the copies of the earlier ones; a set too
    // large for that is left to the normalization.
    bool packed_members() {
        const uint64_t n = count<kMinMember>();
        packed_.varint(n);
        bool normal = n <= kMaxComparedMembers;
        for (uint64_t i = 0; i < n; ++i) {
            const std::string_view member = text();
            packed_.varint(member.size());
            if (normal) {
                for (uint64_t j = 0; j < i; ++j) normal &= packed_.view(member_texts_[j]) != member;
                member_texts_[i] = {packed_.size(), member.size()};
            }
            packed_.bytes(member);
            normal &= packed_clock();
        }
        return normal;
    }
    // Deferred removals are rare: a map with any is normalized.
    bool packed_deferred() {
        const uint64_t n = count<kMinDeferred>();
        packed_.varint(n);
        for (uint64_t i = 0; i < n; ++i) {
            packed_clock();
            const uint64_t items = count<8>();
            packed_.varint(items);
            for (uint64_t j = 0; j < items; ++j) {
                const std::string_view item = text();
                packed_.varint(item.size());
                packed_.bytes(item);
            }
        }
        return n == 0;
    }

    uint64_t offset() const { return in_.offset(); }
    void need(uint64_t n) {
        if (n > in_.available() && !in_.ensure(n)) fail_early(offset());
    }
    [[noreturn]] static void fail(const std::string& message) { throw SnapshotFormatError(message); }
    // The faults of the hottest reads, out of line so that the reads inline.
    [[noreturn, gnu::cold, gnu::noinline]] static void fail_early(uint64_t at) {
        fail("input ends early at byte " + std::to_string(at));
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void fail_tag(const char* what, uint8_t t, uint64_t at) {
        fail("invalid " + std::string(what) + " tag " + std::to_string(t) + " at byte " + std::to_string(at));
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void fail_length(uint64_t n, uint64_t at) {
        fail("length " + std::to_string(n) + " at byte " + std::to_string(at) + " exceeds the remaining input");
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void fail_utf8(uint64_t at) {
        fail("text at byte " + std::to_string(at) + " is not valid UTF-8");
    }
    template <int N>
    uint64_t fixed() {
        need(N);
        const uint64_t v = load_little_endian<N>(in_.data());
        in_.consume(N);
        return v;
    }

    InputWindow& in_;
    // Reused for every node, so that it keeps its allocation.
    PackedBytes packed_;
    std::string last_name_;
    static constexpr uint64_t kMaxComparedMembers = 16;
    PackedBytes::Span member_texts_[kMaxComparedMembers];
    RecentTexts workspaces_;
};

}  // namespace

void write_binary_snapshot(const GraphArena& arena, OutputBuffer& out) {
    Writer w(out);
    w.slots(arena.nodes, [&](const Node& n) { w.node(n); });
    w.slots(arena.edges, [&](const Edge& e) { w.edge(e); });
    out.flush();
}

void write_binary_node(const Node& node, OutputBuffer& out) { Writer(out).node(node); }

Node read_binary_node(std::string_view bytes, size_t& used) {
    InputWindow in(bytes);
    Reader r(in);
    Node node = r.node();
    used = static_cast<size_t>(in.offset());
    return node;
}

std::string encode_binary_snapshot(const GraphArena& arena) {
    std::string bytes;
    StringOutput out(bytes);
    write_binary_snapshot(arena, out);
    return bytes;
}

namespace {

std::optional<ArenaSlots> decode(InputWindow& in, std::string& error, ListingAlongDecode* listing) {
    try {
        Reader r(in);
        SlotMap<Node> nodes = r.slots<Node>("node slot presence", kMinNode, [&] { return r.node(); }, listing);
        SlotMap<Edge> edges = r.slots<Edge>("edge slot presence", kMinEdge, [&] { return r.edge(); });
        return ArenaSlots{std::move(nodes), std::move(edges)};
    } catch (const SnapshotFormatError& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace

std::optional<ArenaSlots> decode_binary_snapshot(std::string_view bytes, std::string& error,
                                                 ListingAlongDecode* listing) {
    InputWindow in(bytes);
    return decode(in, error, listing);
}

std::optional<ArenaSlots> decode_binary_snapshot(ByteSource& source, std::string& error,
                                                 ListingAlongDecode* listing, size_t chunk_bytes) {
    ReadAhead chunks(source, chunk_bytes);
    InputWindow in(chunks);
    struct ReadingAhead {
        ListingAlongDecode* listing;
        explicit ReadingAhead(ListingAlongDecode* l, ReadAhead& chunks) : listing(l) {
            if (listing) listing->read_ahead_while_idle(&chunks);
        }
        ~ReadingAhead() {
            if (listing) listing->read_ahead_while_idle(nullptr);  // its worker is stopped by now
        }
    } reading_ahead(listing, chunks);
    return decode(in, error, listing);
}

}  // namespace kel
