#include "bm25.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tokenizer.hpp"

namespace kel {

void BM25Index::add_document(std::string_view doc_id, std::string_view text) {
    const std::vector<std::string> tokens = tokenize(text);
    if (tokens.empty()) return;
    remove_document(doc_id);

    std::vector<TermId> ids;
    ids.reserve(tokens.size());
    for (const std::string& t : tokens) ids.push_back(acquire_term(t));
    std::sort(ids.begin(), ids.end());

    Document doc;
    doc.length = tokens.size();
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j < ids.size() && ids[j] == ids[i]) ++j;
        doc.counts.emplace_back(ids[i], j - i);
        ++doc_freqs_[ids[i]];
        i = j;
    }
    total_length_ += doc.length;
    const auto stored = docs_.emplace(std::string(doc_id), std::move(doc)).first;
    if (const auto key = key_from_text(doc_id)) node_docs_.insert(*key, &stored->second);
    ++doc_count_;
    recompute_average();
}

void BM25Index::remove_document(std::string_view doc_id) {
    const auto it = docs_.find(doc_id);
    if (it == docs_.end()) return;
    for (const auto& [id, count] : it->second.counts) {
        if (--doc_freqs_[id] == 0) release_term(id);
    }
    total_length_ -= it->second.length;
    if (const auto key = key_from_text(doc_id)) node_docs_.erase(*key);
    docs_.erase(it);
    --doc_count_;
    recompute_average();
}

double BM25Index::score(std::string_view doc_id, std::string_view query) const {
    if (!docs_.contains(doc_id)) return 0.0;
    return score(doc_id, tokenize(query));
}

double BM25Index::score(std::string_view doc_id, const std::vector<std::string>& query_tokens) const {
    const auto it = docs_.find(doc_id);
    return it == docs_.end() ? 0.0 : score(it->second, prepare(query_tokens));
}

BM25Index::Query BM25Index::prepare(const std::vector<std::string>& query_tokens) const {
    Query query;
    const double n = static_cast<double>(doc_count_);
    for (const std::string& token : query_tokens) {
        const auto id = find_term(token);
        if (!id) continue;  // a token no document has adds nothing
        const double df = static_cast<double>(doc_freqs_[*id]);
        const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
        query.terms_.emplace_back(*id, std::max(idf, 0.0));
    }
    return query;
}

double BM25Index::score(NodeKey key, const Query& query) const {
    const Document* doc = node_docs_.find(key);
    return doc ? score(*doc, query) : 0.0;
}

double BM25Index::score(const Document& doc, const Query& query) const {
    const double dl = static_cast<double>(doc.length);
    const double norm = k1 * (dl / avg_doc_length_ * b + (1 - b));
    double sum = 0.0;
    for (const auto& [id, weight] : query.terms_) {
        const double tf = static_cast<double>(count_of(doc, id));
        sum += (k1 + 1) * tf / (tf + norm) * weight;
    }
    return sum;
}

std::optional<uint64_t> BM25Index::doc_length(std::string_view doc_id) const {
    const auto it = docs_.find(doc_id);
    if (it == docs_.end()) return std::nullopt;
    return it->second.length;
}

uint64_t BM25Index::doc_freq(std::string_view term) const {
    const auto id = find_term(term);
    return id ? doc_freqs_[*id] : 0;
}

uint64_t BM25Index::term_freq(std::string_view doc_id, std::string_view term) const {
    const auto it = docs_.find(doc_id);
    const auto id = find_term(term);
    return it == docs_.end() || !id ? 0 : count_of(it->second, *id);
}

uint64_t BM25Index::count_of(const Document& doc, TermId id) {
    const auto c = std::lower_bound(doc.counts.begin(), doc.counts.end(), id,
                                    [](const auto& entry, TermId wanted) { return entry.first < wanted; });
    return c != doc.counts.end() && c->first == id ? c->second : 0;
}

std::optional<BM25Index::TermId> BM25Index::find_term(std::string_view term) const {
    const auto it = term_ids_.find(term);
    if (it == term_ids_.end()) return std::nullopt;
    return it->second;
}

BM25Index::TermId BM25Index::acquire_term(const std::string& term) {
    if (const auto it = term_ids_.find(term); it != term_ids_.end()) return it->second;
    TermId id;
    if (!free_term_ids_.empty()) {
        id = free_term_ids_.back();
        free_term_ids_.pop_back();
    } else {
        id = static_cast<TermId>(doc_freqs_.size());
        doc_freqs_.push_back(0);
        term_text_.push_back(nullptr);
    }
    const auto [it, inserted] = term_ids_.emplace(term, id);
    term_text_[id] = &it->first;  // node-based map: the key never moves
    return id;
}

void BM25Index::release_term(TermId id) {
    term_ids_.erase(term_ids_.find(*term_text_[id]));
    term_text_[id] = nullptr;
    free_term_ids_.push_back(id);
}

const BM25Index::Document* BM25Index::NodeDocuments::find(NodeKey key) const {
    if (entries_.empty()) return nullptr;
    const size_t mask = entries_.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
        const Entry& e = entries_[i];
        if (!e.doc || e.key == key) return e.doc;
    }
}

void BM25Index::NodeDocuments::insert(NodeKey key, const Document* doc) {
    if (2 * (count_ + 1) > entries_.size()) grow();
    const size_t mask = entries_.size() - 1;
    size_t i = home(key);
    while (entries_[i].doc) i = (i + 1) & mask;
    entries_[i] = {key, doc};
    ++count_;
}

void BM25Index::NodeDocuments::erase(NodeKey key) {
    if (entries_.empty()) return;
    const size_t mask = entries_.size() - 1;
    size_t hole = home(key);
    while (entries_[hole].doc && !(entries_[hole].key == key)) hole = (hole + 1) & mask;
    if (!entries_[hole].doc) return;
    // Close the gap: move back each later entry of the run whose probe from
    // its home passes the hole, so that every probe still reaches its entry.
    for (size_t j = (hole + 1) & mask; entries_[j].doc; j = (j + 1) & mask) {
        if (((j - home(entries_[j].key)) & mask) >= ((j - hole) & mask)) {
            entries_[hole] = entries_[j];
            hole = j;
        }
    }
    entries_[hole] = {};
    --count_;
}

size_t BM25Index::NodeDocuments::home(NodeKey key) const {
    // Keys of one version in slot order take consecutive homes; other
    // versions of a slot land elsewhere.
    return (key.idx + key.version * size_t{0x9E3779B97F4A7C15}) & (entries_.size() - 1);
}

void BM25Index::NodeDocuments::grow() {
    const std::vector<Entry> old =
        std::exchange(entries_, std::vector<Entry>(std::max<size_t>(16, 2 * entries_.size())));
    count_ = 0;
    for (const Entry& e : old)
        if (e.doc) insert(e.key, e.doc);
}

void BM25Index::recompute_average() {
    avg_doc_length_ = doc_count_ == 0 ? 0.0 : static_cast<double>(total_length_) / static_cast<double>(doc_count_);
}

}  // namespace kel
