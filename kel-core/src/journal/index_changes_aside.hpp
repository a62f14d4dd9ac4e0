// A replay's text index changes, applied on a thread of their own in the
// order they come, while the replaying thread applies the arena's: at
// recovery the second core is otherwise idle, and indexing the documents is
// a large part of a replay. The two share nothing, as no change to the index
// reads the arena, nor the reverse. Texts are viewed, not copied: they must
// stay valid until finish().
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "store/node.hpp"
#include "text/bm25.hpp"

namespace kel {

class IndexChangesAside {
public:
    explicit IndexChangesAside(BM25Index& index);
    // Drops the changes not yet applied, when finish() was not reached.
    ~IndexChangesAside();
    IndexChangesAside(const IndexChangesAside&) = delete;
    IndexChangesAside& operator=(const IndexChangesAside&) = delete;

    void add(NodeKey key, std::string_view text) { push({Kind::AddByKey, key, {}, text}); }
    void add(std::string_view id, std::string_view text) { push({Kind::AddById, {}, id, text}); }
    void remove(std::string_view id) { push({Kind::Remove, {}, id, {}}); }
    // Waits until every change is applied; rethrows what applying one threw.
    void finish();

private:
    enum class Kind { AddByKey, AddById, Remove };
    struct Change {
        Kind kind;
        NodeKey key;
        std::string_view id;
        std::string_view text;
    };
    static constexpr size_t kBatch = 256;

    void push(const Change& change);
    void hand_over();
    void apply(const Change& change);
    void apply_all();
    void stop();

    BM25Index& index_;
    std::vector<Change> batch_;  // the replaying thread's, not yet handed over
    std::mutex mutex_;
    std::condition_variable handed_;
    std::deque<std::vector<Change>> queue_;
    bool closing_ = false;
    bool dropping_ = false;
    std::exception_ptr fault_;
    std::jthread worker_;  // none when no thread could be had: changes apply at once
};

}  // namespace kel
