#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "text/bm25.hpp"
#include "text/tokenizer.hpp"

using namespace kel;

namespace {

// The stated formula, written out for one document of a small corpus.
double expected_score(double n, double df, double tf, double dl, double avg) {
    const double norm = 1.5 * (dl / avg * 0.75 + (1 - 0.75));
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
    return 2.5 * tf / (tf + norm) * std::max(idf, 0.0);
}

}  // namespace

TEST(BM25, SingleDocumentExample) {
    BM25Index index;
    index.add_document("NodeKey(1v1)", "a b a");
    EXPECT_EQ(index.doc_count(), 1u);
    EXPECT_EQ(index.avg_doc_length(), 3.0);
    const double one = index.score("NodeKey(1v1)", "a");
    EXPECT_NEAR(std::log(0.5 / 1.5 + 1), 0.2877, 5e-5);
    EXPECT_NEAR(one, 0.4110, 5e-5);
    EXPECT_EQ(one, 2.5 * 2 / 3.5 * std::log(0.5 / 1.5 + 1));
    EXPECT_EQ(index.score("NodeKey(1v1)", "a a"), one + one);
}

TEST(BM25, QueriesAgainstOneCorpus) {
    BM25Index index;
    index.add_document("d1", "hello world");
    index.add_document("d2", "the quick brown fox jumps over the lazy dog");
    index.add_document("d3", "hello hello fox");
    const double avg = 14.0 / 3.0;
    struct Case {
        const char* doc;
        const char* query;
        double want;
    };
    const std::vector<Case> cases = {
        {"d1", "Hello, WORLD!", expected_score(3, 2, 1, 2, avg) + expected_score(3, 1, 1, 2, avg)},
        {"d3", "hello", expected_score(3, 2, 2, 3, avg)},
        // "the" occurs in d2 only: a known term the scored document lacks adds 0.
        {"d3", "the fox", expected_score(3, 2, 1, 3, avg)},
        {"d2", "the", expected_score(3, 1, 2, 9, avg)},
        {"d1", "unknown words", 0.0},
        {"d1", "!!! ---", 0.0},
        {"d1", "", 0.0},
        {"never-indexed", "hello", 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(index.score(c.doc, c.query), c.want) << c.doc << " / " << c.query;
        EXPECT_EQ(index.score(c.doc, tokenize(c.query)), c.want) << c.doc << " / " << c.query;
    }
}

TEST(BM25, ReAddingReplacesTheDocument) {
    BM25Index index;
    index.add_document("d1", "alpha beta beta");
    index.add_document("d2", "beta gamma");
    ASSERT_EQ(index.doc_freq("beta"), 2u);

    index.add_document("d1", "gamma delta");
    EXPECT_EQ(index.doc_count(), 2u);
    EXPECT_EQ(index.doc_length("d1"), 2u);
    EXPECT_EQ(index.avg_doc_length(), 2.0);
    EXPECT_EQ(index.doc_freq("alpha"), 0u);  // old-only term disappears
    EXPECT_EQ(index.doc_freq("beta"), 1u);
    EXPECT_EQ(index.doc_freq("gamma"), 2u);
    EXPECT_EQ(index.term_freq("d1", "beta"), 0u);
    EXPECT_EQ(index.term_freq("d1", "delta"), 1u);
    EXPECT_EQ(index.term_count(), 3u);
    EXPECT_EQ(index.score("d1", "alpha"), 0.0);
    EXPECT_EQ(index.score("d1", "delta"), expected_score(2, 1, 1, 2, 2.0));
}

TEST(BM25, TextsWithoutTokensChangeNothing) {
    BM25Index index;
    index.add_document("d1", "!!! --- ???");
    EXPECT_EQ(index.doc_count(), 0u);
    EXPECT_EQ(index.avg_doc_length(), 0.0);
    EXPECT_FALSE(index.doc_length("d1"));
    EXPECT_EQ(index.score("d1", "anything"), 0.0);

    index.add_document("d1", "kept text here");
    index.add_document("d1", "   ");
    EXPECT_EQ(index.doc_count(), 1u);
    EXPECT_EQ(index.doc_length("d1"), 3u);
    EXPECT_EQ(index.doc_freq("kept"), 1u);
}

TEST(BM25, RemoveForgetsStatistics) {
    BM25Index index;
    index.add_document("d1", "one two");
    index.add_document("d2", "two three four five");
    index.remove_document("missing");
    EXPECT_EQ(index.doc_count(), 2u);

    index.remove_document("d2");
    EXPECT_EQ(index.doc_count(), 1u);
    EXPECT_EQ(index.avg_doc_length(), 2.0);
    EXPECT_EQ(index.doc_freq("two"), 1u);
    EXPECT_EQ(index.doc_freq("three"), 0u);
    index.remove_document("d1");
    EXPECT_EQ(index.doc_count(), 0u);
    EXPECT_EQ(index.avg_doc_length(), 0.0);
    EXPECT_EQ(index.term_count(), 0u);

    // Freed term ids are reused without mixing up counts.
    index.add_document("d3", "six six seven");
    EXPECT_EQ(index.term_freq("d3", "six"), 2u);
    EXPECT_EQ(index.term_freq("d3", "seven"), 1u);
    EXPECT_EQ(index.doc_freq("two"), 0u);
}

// A term found in every document still has idf above 0 (the "+ 1" inside
// the logarithm), so it still scores.
TEST(BM25, CommonTermsNeverScoreNegative) {
    BM25Index index;
    for (int i = 0; i < 50; ++i) index.add_document("d" + std::to_string(i), "common word" + std::to_string(i % 3));
    for (int i = 0; i < 50; ++i) {
        const double s = index.score("d" + std::to_string(i), "common");
        EXPECT_GT(s, 0.0);
        EXPECT_EQ(s, expected_score(50, 50, 1, 2, 2.0));
    }
}

// Scoring by node key must find exactly the document whose id is that key's
// text, through any churn of adds, replacements and removals; ids that only
// resemble a key text belong to no key.
TEST(BM25, ScoresByNodeKeyMatchScoresByKeyText) {
    BM25Index index;
    std::mt19937 rng(7);
    const std::vector<std::string> words = {"red", "green", "blue", "cyan", "plum"};
    auto text = [&] {
        std::string t;
        for (int k = rng() % 5; k >= 0; --k) t += words[rng() % words.size()] + " ";
        return t;
    };
    auto random_key = [&] { return NodeKey{static_cast<uint32_t>(rng() % 64), static_cast<uint32_t>(1 + 2 * (rng() % 3))}; };
    for (int step = 0; step < 3000; ++step) {
        const std::string id = key_text(random_key());
        if (rng() % 4 == 0) {
            index.remove_document(id);
        } else {
            index.add_document(id, text());
        }
    }
    for (const char* id : {"NodeKey(07v1)", "NodeKey(7v01)", "NodeKey(4294967296v1)", "NodeKey(7v1) ", "nodekey(7v1)",
                           "NodeKey(7)", "NodeKey(v1)", "d7"}) {
        index.add_document(id, "red red plum");
    }
    index.remove_document("NodeKey(7v1)");

    for (const char* query : {"red", "plum plum green", "cyan Blue red", "unknown"}) {
        const BM25Index::Query prepared = index.prepare(tokenize(query));
        for (uint32_t idx = 0; idx < 66; ++idx) {
            for (uint32_t version = 0; version < 8; ++version) {
                const NodeKey key{idx, version};
                EXPECT_EQ(index.score(key, prepared), index.score(key_text(key), query)) << key_text(key) << " / " << query;
            }
        }
    }
    EXPECT_EQ(index.score(NodeKey{7, 1}, index.prepare(tokenize("red"))), 0.0);
    EXPECT_GT(index.score("NodeKey(07v1)", "red"), 0.0);
}

// Statistics through heavy churn over thousands of slots and terms, against
// a plain model: lengths, term and document frequencies, the average, and
// lookups by key and by text, for documents (added by key or by key text)
// that grow the tables, move in them when others are removed, and reuse
// freed term ids.
TEST(BM25, StatisticsMatchAPlainModelThroughChurn) {
    BM25Index index;
    std::mt19937 rng(11);
    std::map<std::string, std::map<std::string, uint64_t>> model;  // doc id -> term counts
    auto random_text = [&](std::vector<std::string>& words) {
        std::string t;
        words.clear();
        for (int k = 1 + rng() % 6; k > 0; --k) {
            words.push_back("w" + std::to_string(rng() % 3000));
            t += words.back() + " ";
        }
        return t;
    };
    std::vector<std::string> words;
    for (int step = 0; step < 40000; ++step) {
        // Mostly new slots in rising order, as inserts make them; sometimes
        // an older slot, a later version of it, or an id that is no key.
        const uint32_t idx = rng() % 4 == 0 ? rng() % (step / 4 + 1) : step / 2;
        const auto version = static_cast<uint32_t>(1 + 2 * (rng() % 3));
        const std::string id = rng() % 50 == 0 ? "doc-" + std::to_string(idx % 100) : key_text({idx, version});
        if (rng() % 5 == 0) {
            index.remove_document(id);
            model.erase(id);
        } else {
            const std::string text = random_text(words);
            // Node documents come in by key as often as by key text.
            if (const auto key = key_from_text(id); key && rng() % 2) {
                index.add_document(*key, text);
            } else {
                index.add_document(id, text);
            }
            auto& counts = model[id];
            counts.clear();
            for (const std::string& w : words) ++counts[w];
        }
    }
    std::map<std::string, uint64_t> doc_freqs;
    uint64_t total = 0;
    for (const auto& [id, counts] : model) {
        uint64_t length = 0;
        for (const auto& [term, n] : counts) {
            length += n;
            ++doc_freqs[term];
            ASSERT_EQ(index.term_freq(id, term), n) << id << " " << term;
        }
        ASSERT_EQ(index.doc_length(id), length) << id;
        total += length;
    }
    EXPECT_EQ(index.doc_count(), model.size());
    EXPECT_EQ(index.avg_doc_length(), static_cast<double>(total) / static_cast<double>(model.size()));
    EXPECT_EQ(index.term_count(), doc_freqs.size());
    for (int w = 0; w < 3000; ++w) {
        const std::string term = "w" + std::to_string(w);
        const auto it = doc_freqs.find(term);
        ASSERT_EQ(index.doc_freq(term), it == doc_freqs.end() ? 0u : it->second) << term;
    }
    const BM25Index::Query query = index.prepare(tokenize("w1 w2 w3"));
    for (uint32_t idx = 0; idx < 20000; ++idx) {
        for (uint32_t version : {1u, 3u, 5u}) {
            const NodeKey key{idx, version};
            const bool indexed = model.contains(key_text(key));
            ASSERT_EQ(index.doc_length(key_text(key)).has_value(), indexed) << key_text(key);
            ASSERT_EQ(index.score(key, query), index.score(key_text(key), "w1 w2 w3")) << key_text(key);
        }
    }
}
