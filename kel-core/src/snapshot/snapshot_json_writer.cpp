// Writing the JSON snapshot: straight into the output, no document tree.
#include <charconv>
#include <string>
#include <string_view>

#include "json/json_text.hpp"
#include "snapshot/snapshot_json.hpp"

namespace kel {
namespace {

// Builds the JSON text piece by piece in `out_`, each private method appending one complete value;
// it holds a reference, so the buffer must outlive the writer.
class SnapshotWriter {
public:
    explicit SnapshotWriter(OutputBuffer& out) : out_(out) {}

    // The top-level object always holds exactly two keys, nodes before edges, each an array of
    // slots.
    void arena(const GraphArena& a) {
        out_ += "{\"nodes\":";
        slots(a.nodes, [&](const Node& n) { node(n); });
        out_ += ",\"edges\":";
        slots(a.edges, [&](const Edge& e) { edge(e); });
        out_ += '}';
    }

private:
    // Every slot is written, empty ones included, so a slot's array position equals its index; an
    // empty slot at version 3 writes {"value":null,"version":3}.
    template <class T, class F>
    void slots(const SlotMap<T>& map, F&& value) {
        out_ += '[';
        // The flag puts a comma before every element except the first, so an empty map gives [].
        bool first = true;
        for (const auto& slot : map.slots()) {
            if (!first) out_ += ',';
            first = false;
            out_ += "{\"value\":";
            if (slot.value) {
                value(*slot.value);
            } else {
                out_ += "null";
            }
            out_ += ",\"version\":";
            integer(slot.version);
            out_ += '}';
        }
        out_ += ']';
    }

    // Fields go out in a fixed order (id, workspace_id, spatial, marker, embedding, properties),
    // and each absent optional is written as null.
    void node(const Node& n) {
        out_ += "{\"id\":";
        integer(n.id);
        out_ += ",\"workspace_id\":";
        if (const auto w = n.workspace_id.get()) {
            string(*w);
        } else {
            out_ += "null";
        }
        out_ += ",\"spatial\":";
        if (n.spatial) {
            out_ += '[';
            f32((*n.spatial)[0]);
            out_ += ',';
            f32((*n.spatial)[1]);
            out_ += ']';
        } else {
            out_ += "null";
        }
        out_ += ",\"marker\":";
        integer(n.marker);
        out_ += ",\"embedding\":";
        if (n.embedding) {
            out_ += '[';
            // A present embedding always writes all kEmbeddingDims (768) floats, never fewer.
            for (size_t i = 0; i < kEmbeddingDims; ++i) {
                if (i) out_ += ',';
                f32((*n.embedding)[i]);
            }
            out_ += ']';
        } else {
            out_ += "null";
        }
        out_ += ",\"properties\":";
        // Properties are unpacked into the plain MapState form first, since only that form is
        // written.
        map(n.properties.unpack());
        out_ += '}';
    }

    void map(const MapState& m) {
        out_ += "{\"clock\":";
        clock(m.clock);
        out_ += ",\"entries\":{";
        bool first = true;
        // The entries object follows the vector's order, which keeps names sorted by their bytes.
        for (const auto& [name, entry] : m.entries) {
            if (!first) out_ += ',';
            first = false;
            string(name);
            out_ += ":{\"clock\":";
            clock(entry.clock);
            out_ += ",\"val\":";
            orswot(entry.val);
            out_ += '}';
        }
        out_ += "},\"deferred\":";
        deferred(m.deferred);
        out_ += '}';
    }

    void orswot(const Orswot& set) {
        out_ += "{\"clock\":";
        clock(set.clock);
        out_ += ",\"entries\":{";
        bool first = true;
        // Members go out newest first (yield_order), not in the order they are stored.
        for (const Member* m : set.yield_order()) {
            if (!first) out_ += ',';
            first = false;
            string(m->text);
            out_ += ':';
            clock(m->clock);
        }
        out_ += "},\"deferred\":";
        deferred(set.deferred);
        out_ += '}';
    }

    // Actors become quoted object keys because JSON keys must be strings; a dot {actor 7, counter
    // 2} writes {"dots":{"7":2}}.
    void clock(const VClock& c) {
        out_ += "{\"dots\":{";
        bool first = true;
        for (const Dot& d : c.dots) {
            if (!first) out_ += ',';
            first = false;
            out_ += '"';
            integer(d.actor);
            out_ += "\":";
            integer(d.counter);
        }
        out_ += "}}";
    }

    // A non-empty list throws, leaving a partial text already appended to `out_`.
    void deferred(const std::vector<Deferred>& d) {
        if (!d.empty())
            throw JsonSnapshotError("pending removals are keyed by version vectors, which cannot be JSON object keys");
        out_ += "{}";
    }

    void edge(const Edge& e) {
        out_ += "{\"source\":";
        key(e.source);
        out_ += ",\"target\":";
        key(e.target);
        out_ += ",\"edge_type\":\"";
        // The type name is placed between quotes without escaping.
        out_ += edge_type_name(e.edge_type);
        out_ += "\",\"weight\":";
        f32(e.weight);
        out_ += '}';
    }

    void key(NodeKey k) {
        out_ += "{\"idx\":";
        integer(k.idx);
        out_ += ",\"version\":";
        integer(k.version);
        out_ += '}';
    }

    template <class I>
    void integer(I v) {
        // Twenty characters hold any 64-bit value, whether the 20 digits of the largest unsigned
        // or a sign and 19 digits.
        constexpr size_t kMaxDigits = 20;
        char* p = out_.reserve(kMaxDigits);
        // Only the characters that to_chars actually wrote are committed.
        out_.commit(std::to_chars(p, p + kMaxDigits, v).ptr);
    }

    void f32(float v) {
        // write_json_f32 returns the end of what it wrote, which becomes the committed length.
        char* p = out_.reserve(kMaxJsonNumberChars);
        out_.commit(write_json_f32(p, v));
    }

    // Texts are escaped into a scratch string first; they are short next to
    // the numbers that make up most of a snapshot.
    void string(std::string_view s) {
        scratch_.clear();
        append_json_string(scratch_, s);
        out_ += scratch_;
    }

    OutputBuffer& out_;
    std::string scratch_;
};

}  // namespace

// The flush is reached only after the whole arena is written; a JsonSnapshotError thrown on the
// way skips it.
void write_json_snapshot(const GraphArena& arena, OutputBuffer& out) {
    SnapshotWriter(out).arena(arena);
    out.flush();
}

// The arena is written into a local string through StringOutput and returned.
std::string GraphArena::to_json() const {
    std::string text;
    StringOutput out(text);
    write_json_snapshot(*this, out);
    return text;
}

}  // namespace kel
