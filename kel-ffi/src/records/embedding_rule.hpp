// The rule for every embedding argument that is stored on a node: exactly
// 768 components, else the operation fails and changes nothing.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/node.hpp"
#include "surface/outcome.hpp"

namespace kel {

inline constexpr const char* kEmbeddingLengthMessage = "Embedding must be exactly 768 dimensions.";

// The node's embedding for an optional argument: null when none was given.
inline Outcome<std::unique_ptr<Embedding>> checked_embedding(const std::optional<std::vector<float>>& given) {
    if (!given) return std::unique_ptr<Embedding>();
    if (given->size() != kEmbeddingDims) return value_error(kEmbeddingLengthMessage);
    auto embedding = std::make_unique<Embedding>();
    std::copy(given->begin(), given->end(), embedding->begin());
    return embedding;
}

}  // namespace kel
