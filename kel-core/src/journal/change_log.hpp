// One call's effect on the graph and its text index, as the journal keeps it:
// which slots were filled, changed and emptied (with the nodes' content as
// the call left them: key, time stamps, marker, properties with their
// clocks), which documents were indexed or dropped, and which snapshot file
// replaced everything. Replaying the effects in order gives the same slots,
// keys and free slots as the calls gave, without the clock or the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/arena.hpp"
#include "journal/index_changes_aside.hpp"
#include "store/change_recorder.hpp"
#include "text/bm25.hpp"

namespace kel {

// How a snapshot file that replaced the arena is read again.
enum class SnapshotFormat : uint8_t { Binary = 0, Json = 1 };

// Collects the changes of one write while attached to an arena and its text
// index; when the arena's write lock is let go, hands the encoded effect to
// `sink` (not at all when the write changed nothing). The sink must not
// throw, and must check fault() first: once it is set, the effects no longer
// describe the arena. `refusal` tells why a write may not begin, if it may not.
class ChangeLog final : public ChangeRecorder {
public:
    using Sink = std::function<void(std::string_view effect) /* noexcept */>;
    using Refusal = std::function<std::optional<std::string>()>;

    ChangeLog(const GraphArena& arena, Sink sink, Refusal refusal = {})
        : arena_(arena), sink_(std::move(sink)), refusal_(std::move(refusal)) {}

    // The file the next arena replacement comes from (a snapshot load).
    void set_replacement_source(SnapshotFormat format, std::string name) {
        source_format_ = format;
        source_name_ = std::move(name);
    }
    // Set when a change could not be encoded: the journal no longer follows.
    const std::optional<std::string>& fault() const { return fault_; }
    // The arena is described by the log again (put back to what it keeps).
    void clear_fault() { fault_.reset(); }

    void node_inserted(NodeKey key) override { ops_.push_back({Op::Insert, key}); }
    void node_changed(NodeKey key) override { ops_.push_back({Op::Set, key}); }
    void node_removed(NodeKey key) override { ops_.push_back({Op::Remove, key}); }
    void arena_replaced() override;
    // The text index's changes are encoded at once, into their own part of
    // the effect, which replays after the arena's part (the two share nothing).
    void document_indexed(NodeKey key, std::string_view text) override;
    void document_indexed(std::string_view doc_id, std::string_view text) override;
    void document_removed(std::string_view doc_id) override;
    void write_ends() noexcept override;
    std::optional<std::string> write_refusal() override { return refusal_ ? refusal_() : std::nullopt; }

    enum class Op : uint8_t { Insert = 1, Set = 2, Remove = 3, IndexKey = 4, IndexId = 5, Unindex = 6, Load = 7 };

private:
    struct Change {
        Op op;
        NodeKey key;
    };
    void encode(std::string& out);

    const GraphArena& arena_;
    Sink sink_;
    Refusal refusal_;
    // This write's changes to slots, and the text index's already encoded;
    // with the encoding and its scratch space, their room kept between writes.
    std::vector<Change> ops_;
    std::string index_ops_;
    std::string effect_;
    std::vector<NodeKey> written_;
    std::string load_;  // the encoded load of this write, if any
    SnapshotFormat source_format_ = SnapshotFormat::Binary;
    std::string source_name_;
    std::optional<std::string> fault_;
};

// Applies one encoded effect to `arena` and `index` (which have no recorder
// attached). A load is handed to `load`, which replaces the arena from the
// named file or returns why it cannot. Returns why the effect does not apply
// (a malformed encoding, or slots that do not match), with everything before
// the fault applied. With `index_aside`, the index's changes go there
// instead of into `index`, which is then not touched.
using LoadSnapshot = std::function<std::optional<std::string>(SnapshotFormat format, std::string_view name)>;
std::optional<std::string> apply_change(std::string_view effect, GraphArena& arena, BM25Index& index,
                                        const LoadSnapshot& load, IndexChangesAside* index_aside = nullptr);

}  // namespace kel
