/*
 * Streams every node of a memory folder's rebuilt graph to a descriptor as one JSON object per
 * line, then returns a JSON summary. rebuild_folder fills a GraphArena and a FolderState from the
 * reader. Edges are grouped by source key so that each node's line can list its outgoing edges.
 * LineOutput gathers lines and writes them in batches of about 1 MiB, and after the first write
 * error no further lines are added.
 */
#include "durable/folder_export.hpp"

#include <cerrno>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "durable/folder_reader.hpp"
#include "durable/journal_directory.hpp"
#include "json/json_text.hpp"
#include "store/edge.hpp"
#include "store/symbols.hpp"

namespace kel {
namespace {

// Lines gathered and handed to the descriptor in large writes.
class LineOutput {
public:
    explicit LineOutput(int fd) : fd_(fd) {}
    std::string& buffer() { return buffer_; }
    // Writes the buffer out once it is large; returns why it cannot.
    std::optional<std::string> maybe_flush() {
        // The flush happens only after a whole line has been appended, so the buffer can exceed
        // kFlushAt by one line.
        return buffer_.size() >= kFlushAt ? flush() : std::nullopt;
    }
    std::optional<std::string> flush() {
        size_t done = 0;
        // Loops over partial writes and retries writes interrupted by a signal. On an error, the
        // buffer keeps its unwritten bytes.
        while (done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return system_text(errno);
            done += static_cast<size_t>(n);
        }
        buffer_.clear();
        return std::nullopt;
    }

private:
    static constexpr size_t kFlushAt = 1 << 20;
    int fd_;
    std::string buffer_;
};

void append_key(std::string& out, NodeKey key) {
    out.push_back('"');
    append_key_text(out, key);
    out.push_back('"');
}

void append_node_line(std::string& out, NodeKey key, const Node& node, const std::vector<const Edge*>* edges,
                      bool embeddings) {
    // The object's keys are written in alphabetical order. A node with no outgoing edges gets an
    // empty "edges" array.
    out += "{\"edges\":[";
    if (edges) {
        for (size_t i = 0; i < edges->size(); ++i) {
            const Edge& e = *(*edges)[i];
            if (i > 0) out.push_back(',');
            out += "{\"target\":";
            append_key(out, e.target);
            out += ",\"type\":\"";
            out += edge_type_name(e.edge_type);
            out += "\",\"weight\":";
            append_json_f32(out, e.weight);
            out.push_back('}');
        }
    }
    out += "],";
    // "embedding" appears only when it is requested, while "has_embedding" is always written.
    if (embeddings) {
        out += "\"embedding\":";
        if (node.embedding) {
            out.push_back('[');
            for (size_t i = 0; i < kEmbeddingDims; ++i) {
                if (i > 0) out.push_back(',');
                append_json_f32(out, (*node.embedding)[i]);
            }
            out.push_back(']');
        } else {
            out += "null";
        }
        out.push_back(',');
    }
    out += node.embedding ? "\"has_embedding\":true,\"id\":" : "\"has_embedding\":false,\"id\":";
    out += std::to_string(node.id);
    out += ",\"key\":";
    append_key(out, key);
    out += ",\"marker\":";
    out += std::to_string(node.marker);
    out += ",\"properties\":{";
    std::optional<std::string_view> type;
    bool first = true;
    for (const auto& [symbol, members] : node.properties.all()) {
        const std::string_view name = symbol_text(symbol);
        // "type" is the first member of the node_type property, or null when there is none. The
        // property itself is still listed under "properties".
        if (name == "node_type" && !members.empty()) type = members.front();
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, name);
        out += ":[";
        for (size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out.push_back(',');
            append_json_string(out, members[i]);
        }
        out.push_back(']');
    }
    out += "},\"spatial\":";
    if (node.spatial) {
        out.push_back('[');
        append_json_f32(out, (*node.spatial)[0]);
        out.push_back(',');
        append_json_f32(out, (*node.spatial)[1]);
        out.push_back(']');
    } else {
        out += "null";
    }
    out += ",\"type\":";
    if (type) {
        append_json_string(out, *type);
    } else {
        out += "null";
    }
    out += ",\"workspace_id\":";
    if (const auto ws = node.workspace_id.get()) {
        append_json_string(out, *ws);
    } else {
        out += "null";
    }
    out += "}\n";
}

// Packs idx into the high 32 bits and version into the low, so idx 3 with version 1 becomes
// 0x0000000300000001. This gives the edge map a single integer key.
uint64_t key_word(NodeKey key) { return uint64_t{key.idx} << 32 | key.version; }

}  // namespace

Outcome<std::string> export_memory_folder(const std::string& folder, int fd, bool embeddings) {
    FolderReader reader;
    if (auto err = reader.open(folder)) return journal_error("cannot read " + *err);
    GraphArena arena;
    FolderState state;
    if (auto err = rebuild_folder(reader, arena, state)) return journal_error("cannot read " + *err);

    std::unordered_map<uint64_t, std::vector<const Edge*>> edges_from;
    // These pointers point into arena.edges, which stays unchanged for the rest of the function.
    arena.edges.for_each([&](NodeKey, const Edge& e) { edges_from[key_word(e.source)].push_back(&e); });
    LineOutput output(fd);
    std::optional<std::string> write_error;
    uint64_t nodes = 0;
    arena.nodes.for_each([&](NodeKey key, const Node& node) {
        // for_each cannot be stopped, so after a failed write the remaining nodes are skipped.
        if (write_error) return;
        const auto it = edges_from.find(key_word(key));
        append_node_line(output.buffer(), key, node, it == edges_from.end() ? nullptr : &it->second, embeddings);
        ++nodes;
        write_error = output.maybe_flush();
    });
    // Writes the remainder that never reached the flush threshold.
    if (!write_error) write_error = output.flush();
    if (write_error) return journal_error("cannot write the export: " + *write_error);

    JsonWriter w;
    w.begin_object().key("checkpoint").unsigned_integer(reader.generation()).key("nodes").unsigned_integer(nodes);
    // "records" comes from the rebuild, and "nodes" counts the lines produced.
    w.key("records").unsigned_integer(state.records).key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
