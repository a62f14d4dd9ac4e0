// What a durable log needs to hear of every change to the graph and its text
// index, in the order the changes are made. The arena and the text index
// call it from their mutation points while a recorder is attached (never
// otherwise), always under their write locks; write_ends() comes when the
// arena's write lock is released after a change, so that one call's changes
// form one record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/node.hpp"

namespace kel {

class ChangeRecorder {
public:
    virtual ~ChangeRecorder() = default;

    virtual void node_inserted(NodeKey key) = 0;
    // The node may be changed further until write_ends().
    virtual void node_changed(NodeKey key) = 0;
    virtual void node_removed(NodeKey key) = 0;
    // The whole content replaced, as a snapshot load does.
    virtual void arena_replaced() = 0;

    virtual void document_indexed(NodeKey key, std::string_view text) = 0;
    virtual void document_indexed(std::string_view doc_id, std::string_view text) = 0;
    virtual void document_removed(std::string_view doc_id) = 0;

    virtual void write_ends() = 0;

    // Why no write may begin now (the log can no longer keep one), asked
    // as each write takes the arena's write lock; none by default.
    virtual std::optional<std::string> write_refusal() { return std::nullopt; }
};

}  // namespace kel
