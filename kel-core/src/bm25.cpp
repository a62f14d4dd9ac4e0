#include "bm25.hpp"

#include <algorithm>
#include <cmath>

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
    docs_.emplace(std::string(doc_id), std::move(doc));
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
    if (it == docs_.end() || query_tokens.empty() || term_ids_.empty()) return 0.0;
    const Document& doc = it->second;
    const double n = static_cast<double>(doc_count_);
    const double dl = static_cast<double>(doc.length);
    const double norm = k1 * (dl / avg_doc_length_ * b + (1 - b));
    double sum = 0.0;
    for (const std::string& token : query_tokens) {
        const auto id = find_term(token);
        if (!id) continue;
        const double df = static_cast<double>(doc_freqs_[*id]);
        const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
        const double tf = static_cast<double>(count_of(doc, *id));
        sum += (k1 + 1) * tf / (tf + norm) * std::max(idf, 0.0);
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

void BM25Index::recompute_average() {
    avg_doc_length_ = doc_count_ == 0 ? 0.0 : static_cast<double>(total_length_) / static_cast<double>(doc_count_);
}

}  // namespace kel
