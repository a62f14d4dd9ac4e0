#include "journal/node_record.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "json/utf8_check.hpp"
#include "snapshot/snapshot_assembly.hpp"
#include "store/crdt.hpp"
#include "store/little_endian.hpp"
#include "store/packed_bytes.hpp"
#include "store/property_map.hpp"
#include "store/symbols.hpp"

namespace kel {
namespace {

constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    std::string_view rest() const { return in_; }

    template <int N>
    uint64_t fixed() {
        need(N);
        const uint64_t v = load_little_endian<N>(in_.data());
        in_.remove_prefix(N);
        return v;
    }
    bool flag(const char* what) {
        const uint64_t v = fixed<1>();
        if (v > 1) throw Malformed(std::string("a ") + what + " flag that is neither 0 nor 1");
        return v == 1;
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            need(1);
            const auto byte = static_cast<uint8_t>(in_[0]);
            in_.remove_prefix(1);
            v |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return v;
        }
        throw Malformed("a number longer than 64 bits");
    }
    // A count of items of at least `min_bytes` each.
    uint64_t count(uint64_t min_bytes) {
        const uint64_t n = varint();
        if (n > in_.size() / min_bytes) throw Malformed("a count beyond the end of the record");
        return n;
    }
    std::string_view text() {
        const uint64_t n = varint();
        need(n);
        const std::string_view s = in_.substr(0, n);
        in_.remove_prefix(n);
        if (!is_valid_utf8(s)) throw Malformed("a text that is not UTF-8");
        return s;
    }
    std::string_view bytes(uint64_t n) {
        need(n);
        const std::string_view s = in_.substr(0, n);
        in_.remove_prefix(n);
        return s;
    }

    VClock clock() {
        VClock c;
        c.dots.resize(count(2));
        for (Dot& d : c.dots) {
            d.actor = varint();
            d.counter = varint();
        }
        normalize_clock(c);
        return c;
    }
    std::vector<Deferred> deferred() {
        std::vector<Deferred> ds(count(2));
        for (Deferred& d : ds) {
            d.clock = clock();
            d.items.resize(count(1));
            for (std::string& s : d.items) s = std::string(text());
        }
        normalize_deferred(ds);
        return ds;
    }
    MapState map() {
        MapState state;
        state.clock = clock();
        state.entries.resize(count(3));
        for (auto& [name, entry] : state.entries) {
            name = std::string(text());
            if (name.empty()) throw Malformed("a property without a name");
            Reader body(bytes(varint()));
            entry.clock = body.clock();
            entry.val.clock = body.clock();
            entry.val.members.resize(body.count(2));
            for (Member& m : entry.val.members) {
                m.text = std::string(body.text());
                m.clock = body.clock();
            }
            normalize_members(entry.val.members);
            entry.val.deferred = body.deferred();
            if (!body.rest().empty()) throw Malformed("a property longer than its content");
        }
        normalize_entries(state.entries);
        state.deferred = deferred();
        return state;
    }

    // The properties, written straight in packed form when they are in
    // normal form (every clock's actors ascending, names ascending, members
    // distinct, no deferred removals: every map this module journals); any
    // other map, or a malformed one, is read again through MapState, which
    // normalizes it or says what is wrong.
    PropertyMap properties() {
        const std::string_view start = in_;
        PackedBytes packed;
        try {
            if (packed_map(packed)) return PropertyMap::from_packed(packed.data(), packed.size());
        } catch (const Malformed&) {
        }
        in_ = start;
        return PropertyMap::pack(map());
    }

private:
    // The parts of a packed map; each returns false as soon as it meets
    // something out of normal form. The texts compared are views of the
    // record, which stay valid while it is read.
    bool packed_map(PackedBytes& out) {
        if (!packed_clock(out)) return false;
        const uint64_t n = count(3);
        out.varint(n);
        std::string_view last;
        for (uint64_t i = 0; i < n; ++i) {
            const std::string_view name = text();
            if (name.empty() || (i > 0 && !(last < name))) return false;
            last = name;
            out.varint(intern(name));
            Reader body(bytes(varint()));
            const size_t at = out.size();
            if (!body.packed_clock(out) || !body.packed_clock(out) || !body.packed_members(out) ||
                body.count(2) != 0 || !body.rest().empty())
                return false;
            out.varint(0);  // no deferred removals
            out.prefix_length(at);
        }
        if (count(2) != 0) return false;
        out.varint(0);
        return out.size() <= UINT32_MAX;
    }
    bool packed_clock(PackedBytes& out) {
        const uint64_t n = count(2);
        out.varint(n);
        uint64_t last = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t actor = varint();
            const uint64_t counter = varint();
            if (i > 0 && actor <= last) return false;
            last = actor;
            out.varint(actor);
            out.varint(counter);
        }
        return true;
    }
    // Larger sets are left to the normalization.
    bool packed_members(PackedBytes& out) {
        constexpr uint64_t kMaxCompared = 16;
        const uint64_t n = count(2);
        if (n > kMaxCompared) return false;
        out.varint(n);
        std::string_view seen[kMaxCompared];
        for (uint64_t i = 0; i < n; ++i) {
            seen[i] = text();
            for (uint64_t j = 0; j < i; ++j)
                if (seen[j] == seen[i]) return false;
            out.varint(seen[i].size());
            out.bytes(seen[i]);
            if (!packed_clock(out)) return false;
        }
        return true;
    }

    void need(uint64_t n) const {
        if (n > in_.size()) throw Malformed("a record that ends early");
    }
    std::string_view in_;
};

}  // namespace

void append_node(const Node& node, std::string& out) {
    append_little_endian<8>(out, node.id);
    const auto workspace = node.workspace_id.get();
    out.push_back(workspace ? 1 : 0);
    if (workspace) {
        append_little_endian<8>(out, workspace->size());
        out.append(*workspace);
    }
    out.push_back(node.spatial ? 1 : 0);
    if (node.spatial) {
        append_little_endian<4>(out, std::bit_cast<uint32_t>((*node.spatial)[0]));
        append_little_endian<4>(out, std::bit_cast<uint32_t>((*node.spatial)[1]));
    }
    append_little_endian<8>(out, static_cast<uint64_t>(node.marker));
    out.push_back(node.embedding ? 1 : 0);
    if (node.embedding) {
        if constexpr (kLittleEndianHost) {
            out.append(reinterpret_cast<const char*>(node.embedding->data()), sizeof(Embedding));
        } else {
            for (float v : *node.embedding) append_little_endian<4>(out, std::bit_cast<uint32_t>(v));
        }
    }
    node.properties.append_portable(out);
}

std::optional<std::string> read_node(std::string_view& in, Node& node) {
    try {
        Reader r(in);
        node.id = r.fixed<8>();
        if (r.flag("workspace")) {
            const std::string_view ws = r.bytes(r.fixed<8>());
            if (!is_valid_utf8(ws)) return "a workspace that is not UTF-8";
            node.workspace_id = OptionalText(std::optional<std::string_view>(ws));
        }
        if (r.flag("spatial")) {
            const float x = std::bit_cast<float>(static_cast<uint32_t>(r.fixed<4>()));
            const float y = std::bit_cast<float>(static_cast<uint32_t>(r.fixed<4>()));
            node.spatial = std::array<float, 2>{x, y};
        }
        node.marker = static_cast<int64_t>(r.fixed<8>());
        if (r.flag("embedding")) {
            const std::string_view raw = r.bytes(sizeof(Embedding));
            auto e = std::make_unique_for_overwrite<Embedding>();
            if constexpr (kLittleEndianHost) {
                std::memcpy(e->data(), raw.data(), sizeof(Embedding));
            } else {
                Reader floats(raw);
                for (float& v : *e) v = std::bit_cast<float>(static_cast<uint32_t>(floats.fixed<4>()));
            }
            node.embedding = std::move(e);
        }
        node.properties = r.properties();
        in = r.rest();
        return std::nullopt;
    } catch (const Malformed& e) {
        return std::string("a node that does not decode: ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("a node that does not decode: ") + e.what();
    }
}

}  // namespace kel
