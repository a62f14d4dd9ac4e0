#include "journal/change_log.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "journal/node_record.hpp"
#include "store/little_endian.hpp"

namespace kel {
namespace {

using Op = ChangeLog::Op;

void put_u64(std::string& out, uint64_t v) { append_little_endian<8>(out, v); }
void put_key(std::string& out, NodeKey key) {
    append_little_endian<4>(out, key.idx);
    append_little_endian<4>(out, key.version);
}
void put_text(std::string& out, std::string_view s) {
    put_u64(out, s.size());
    out.append(s);
}

// Reads an encoded effect front to back; every read checks what remains.
class EffectReader {
public:
    explicit EffectReader(std::string_view bytes) : rest_(bytes) {}
    bool done() const { return rest_.empty(); }
    const std::string& fault() const { return fault_; }

    bool u8(uint8_t& v) {
        if (!need(1)) return false;
        v = static_cast<uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return true;
    }
    bool u64(uint64_t& v) {
        if (!need(8)) return false;
        v = load_little_endian<8>(rest_.data());
        rest_.remove_prefix(8);
        return true;
    }
    bool key(NodeKey& k) {
        if (!need(8)) return false;
        k = {static_cast<uint32_t>(load_little_endian<4>(rest_.data())),
             static_cast<uint32_t>(load_little_endian<4>(rest_.data() + 4))};
        rest_.remove_prefix(8);
        return true;
    }
    bool text(std::string_view& s) {
        uint64_t n;
        if (!u64(n) || !need(n)) return false;
        s = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    bool node(Node& n) {
        if (auto err = read_node(rest_, n)) {
            fault_ = *err;
            return false;
        }
        return true;
    }

private:
    bool need(uint64_t n) {
        if (n <= rest_.size()) return true;
        fault_ = "an effect that ends early";
        return false;
    }
    std::string_view rest_;
    std::string fault_;
};

std::string key_words(NodeKey key) { return key_text(key); }

}  // namespace

void ChangeLog::arena_replaced() {
    if (source_name_.empty()) {
        fault_ = "the arena was replaced from a source the journal cannot read again";
        return;
    }
    // A load replaces every slot: what this write did to slots before it
    // no longer matters, and replaying it would need the old slots.
    ops_.clear();
    load_.clear();
    load_.push_back(static_cast<char>(Op::Load));
    load_.push_back(static_cast<char>(source_format_));
    put_text(load_, source_name_);
    source_name_.clear();
}

void ChangeLog::document_indexed(NodeKey key, std::string_view text) {
    index_ops_.push_back(static_cast<char>(Op::IndexKey));
    put_key(index_ops_, key);
    put_text(index_ops_, text);
}

void ChangeLog::document_indexed(std::string_view doc_id, std::string_view text) {
    index_ops_.push_back(static_cast<char>(Op::IndexId));
    put_text(index_ops_, doc_id);
    put_text(index_ops_, text);
}

void ChangeLog::document_removed(std::string_view doc_id) {
    index_ops_.push_back(static_cast<char>(Op::Unindex));
    put_text(index_ops_, doc_id);
}

void ChangeLog::encode(std::string& out) {
    out.append(load_);
    written_.clear();  // nodes whose final content is already in
    auto put_node = [&](NodeKey key) {
        // A node removed later in the same write is gone: any content does,
        // since only the slot it took matters.
        static const Node kGone;
        const Node* node = arena_.nodes.get(key);
        append_node(node ? *node : kGone, out);  // both sides lvalues: no copy of the node
        written_.push_back(key);
    };
    for (const Change& c : ops_) {
        switch (c.op) {
            case Op::Insert:
                out.push_back(static_cast<char>(c.op));
                put_key(out, c.key);
                put_node(c.key);
                break;
            case Op::Set:
                if (std::find(written_.begin(), written_.end(), c.key) != written_.end() ||
                    !arena_.nodes.contains(c.key))
                    break;
                out.push_back(static_cast<char>(c.op));
                put_key(out, c.key);
                put_node(c.key);
                break;
            default:  // Remove
                out.push_back(static_cast<char>(c.op));
                put_key(out, c.key);
                std::erase(written_, c.key);
                break;
        }
    }
    out.append(index_ops_);
}

void ChangeLog::write_ends() noexcept {
    if (ops_.empty() && index_ops_.empty() && load_.empty() && !fault_) return;
    effect_.clear();
    try {
        if (!fault_) encode(effect_);
    } catch (const std::exception& e) {
        fault_ = std::string("a change could not be logged: ") + e.what();
    } catch (...) {
        fault_ = "a change could not be logged";
    }
    ops_.clear();
    index_ops_.clear();
    load_.clear();
    sink_(effect_);
}

std::optional<std::string> apply_change(std::string_view effect, GraphArena& arena, BM25Index& index,
                                        const LoadSnapshot& load, IndexChangesAside* index_aside) {
    EffectReader r(effect);
    while (!r.done()) {
        uint8_t op;
        r.u8(op);
        NodeKey key;
        std::string_view id, text;
        switch (static_cast<Op>(op)) {
            case Op::Insert:
            case Op::Set: {
                Node node;
                if (!r.key(key) || !r.node(node)) return r.fault();
                if (static_cast<Op>(op) == Op::Insert) {
                    const NodeKey got = arena.insert_node(std::move(node));
                    if (got != key)
                        return "an insert into " + key_words(key) + " lands in " + key_words(got) +
                               ": the journal does not follow this arena";
                } else {
                    Node* target = arena.node_mut(key);
                    if (!target) return "a change to " + key_words(key) + ", which is not in the arena";
                    *target = std::move(node);
                }
                break;
            }
            case Op::Remove:
                if (!r.key(key)) return r.fault();
                if (!arena.remove_node(key)) return "a removal of " + key_words(key) + ", which is not in the arena";
                break;
            case Op::IndexKey:
                if (!r.key(key) || !r.text(text)) return r.fault();
                if (index_aside) {
                    index_aside->add(key, text);
                } else {
                    index.add_document(key, text);
                }
                break;
            case Op::IndexId:
                if (!r.text(id) || !r.text(text)) return r.fault();
                if (index_aside) {
                    index_aside->add(id, text);
                } else {
                    index.add_document(id, text);
                }
                break;
            case Op::Unindex:
                if (!r.text(id)) return r.fault();
                if (index_aside) {
                    index_aside->remove(id);
                } else {
                    index.remove_document(id);
                }
                break;
            case Op::Load: {
                uint8_t format;
                if (!r.u8(format) || !r.text(id)) return r.fault();
                if (format > 1) return "a load of unknown format " + std::to_string(format);
                if (auto err = load(static_cast<SnapshotFormat>(format), id)) return err;
                break;
            }
            default:
                return "an effect of unknown kind " + std::to_string(op);
        }
    }
    return std::nullopt;
}

}  // namespace kel
