// What the module's calls cannot show: how many candidates a bounded top-k
// scores exactly, the memory its sketches take beside the embeddings, and
// its time beside scoring every candidate, on the same random embeddings.
//
// Usage: kel_ranking_bench <candidates> <queries> <k> [seed]
// With k = 0, the persona choice's search: the first of the highest scores.
// Prints one JSON object.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "index/embedding_sketches.hpp"
#include "vector/bounded_ranking.hpp"
#include "vector/dot_product.hpp"

using namespace kel;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <candidates> <queries> <k> [seed]\n", argv[0]);
        return 2;
    }
    const size_t n = std::strtoul(argv[1], nullptr, 10);
    const size_t queries = std::strtoul(argv[2], nullptr, 10);
    const size_t k = std::strtoul(argv[3], nullptr, 10);
    std::mt19937 rng(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1);
    std::normal_distribution<float> normal(0.0f, 1.0f);

    // One allocation per embedding, as the arena holds them.
    std::vector<std::unique_ptr<float[]>> embeddings;
    EmbeddingSketches sketches;
    std::vector<const float*> rows;
    std::vector<const EmbeddingSketch*> sketch_of;
    for (size_t j = 0; j < n; ++j) {
        embeddings.push_back(std::make_unique<float[]>(kSketchDims));
        for (size_t i = 0; i < kSketchDims; ++i) embeddings.back()[i] = normal(rng);
        sketches.put(static_cast<uint32_t>(j), embeddings.back().get(), 0);
        rows.push_back(embeddings.back().get());
    }
    for (size_t j = 0; j < n; ++j) sketch_of.push_back(sketches.at(static_cast<uint32_t>(j)));

    using Clock = std::chrono::steady_clock;
    double bounded_s = 0, full_s = 0;
    size_t scored = 0, mismatches = 0;
    std::vector<float> q(kSketchDims), all(n);
    for (size_t r = 0; r < queries; ++r) {
        for (float& x : q) x = normal(rng);
        const auto t0 = Clock::now();
        BoundedRanking ranking([&](size_t j) { return rows[j]; }, sketch_of.data(), n, q.data());
        std::vector<size_t> got;
        if (k > 0) {
            got = ranking.best(k);
        } else if (const auto leader = ranking.last_record_before(n)) {
            got.push_back(*leader);
        }
        const auto t1 = Clock::now();
        dot_in_order_batch(rows.data(), n, q.data(), kSketchDims, all.data());
        const std::vector<size_t> want = best_in_order(all.data(), n, k > 0 ? k : 1);
        const auto t2 = Clock::now();
        bounded_s += std::chrono::duration<double>(t1 - t0).count();
        full_s += std::chrono::duration<double>(t2 - t1).count();
        scored += ranking.scored();
        mismatches += got != want;
    }
    std::printf(
        "{\"candidates\":%zu,\"queries\":%zu,\"k\":%zu,\"scored_exactly_fraction\":%.5f,"
        "\"bounded_ms\":%.3f,\"full_scan_ms\":%.3f,\"sketch_bytes\":%zu,\"embedding_bytes\":%zu,"
        "\"answers_differing\":%zu}\n",
        n, queries, k, double(scored) / double(n * queries), 1e3 * bounded_s / queries, 1e3 * full_s / queries,
        sketches.bytes(), n * kSketchDims * sizeof(float), mismatches);
    return 0;
}
