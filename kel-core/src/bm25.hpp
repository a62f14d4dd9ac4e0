// Okapi BM25 corpus statistics over documents named by id (node key texts),
// scoring one document at a time against a query (k1 1.5, b 0.75).
//
// Terms are interned to small ids so that each document keeps a compact
// sorted vector of (term, count) instead of a map of strings; the figures
// this gives are those of per-document term maps. Documents whose id is a
// node key text are also found by the key itself, so that a caller scoring
// many nodes forms no texts and hashes no strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node.hpp"

namespace kel {

class BM25Index {
    using TermId = uint32_t;

public:
    static constexpr double k1 = 1.5;
    static constexpr double b = 0.75;

    // Indexes `text` under `doc_id`, replacing an earlier document of that id.
    // A text without tokens changes nothing (an earlier document stays).
    void add_document(std::string_view doc_id, std::string_view text);
    // Forgets the document; an id that is not indexed is ignored.
    void remove_document(std::string_view doc_id);

    // BM25 score of one document; 0.0 when it is not indexed.
    double score(std::string_view doc_id, std::string_view query) const;
    // The same for a query tokenized once by the caller (tokenize()).
    double score(std::string_view doc_id, const std::vector<std::string>& query_tokens) const;

    // A query resolved against the index once, for scoring many documents:
    // each token that some document has, in query order with repeats, with
    // its weight max(idf, 0). Valid until the index changes.
    class Query {
        friend class BM25Index;
        std::vector<std::pair<TermId, double>> terms_;
    };
    Query prepare(const std::vector<std::string>& query_tokens) const;
    // score(key_text(key), tokens) for the tokens `query` was prepared from.
    double score(NodeKey key, const Query& query) const;

    uint64_t doc_count() const { return doc_count_; }
    double avg_doc_length() const { return avg_doc_length_; }
    std::optional<uint64_t> doc_length(std::string_view doc_id) const;
    // Documents containing the term; 0 when no document does.
    uint64_t doc_freq(std::string_view term) const;
    // Occurrences of the term in the document; 0 when either is missing.
    uint64_t term_freq(std::string_view doc_id, std::string_view term) const;
    // Number of distinct terms with a nonzero document frequency.
    size_t term_count() const { return term_ids_.size(); }

private:
    struct Document {
        uint64_t length = 0;
        std::vector<std::pair<TermId, uint64_t>> counts;  // sorted by term id
    };

    // The documents whose id is a node key text, by key. Open addressing
    // with linear probing from a home slot that follows the key's slot index,
    // so that lookups in slot order walk the table in order.
    class NodeDocuments {
    public:
        const Document* find(NodeKey key) const;
        void insert(NodeKey key, const Document* doc);  // the key is absent
        void erase(NodeKey key);

    private:
        struct Entry {
            NodeKey key;
            const Document* doc = nullptr;  // null: a free entry
        };
        size_t home(NodeKey key) const;
        void grow();

        std::vector<Entry> entries_;  // a power of two in size, or empty
        size_t count_ = 0;
    };

    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    template <class V>
    using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

    static uint64_t count_of(const Document& doc, TermId id);
    double score(const Document& doc, const Query& query) const;
    std::optional<TermId> find_term(std::string_view term) const;
    TermId acquire_term(const std::string& term);
    void release_term(TermId id);
    void recompute_average();

    TextMap<Document> docs_;  // node-based: a Document never moves
    NodeDocuments node_docs_;
    TextMap<TermId> term_ids_;
    std::vector<uint64_t> doc_freqs_;           // by term id
    std::vector<const std::string*> term_text_;  // by term id: key in term_ids_
    std::vector<TermId> free_term_ids_;
    uint64_t total_length_ = 0;  // integer sum of all document lengths
    uint64_t doc_count_ = 0;
    double avg_doc_length_ = 0.0;
};

}  // namespace kel
