// Typed, weighted edges. No operation creates them; only a snapshot load does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/node.hpp"

namespace kel {

// The enumerator values double as indexes into kEdgeTypeNames, so the two lists must stay in the
// same order.
enum class EdgeType : uint32_t { Generic = 0, PathogenLink = 1, Trajectory = 2, TestResult = 3 };

inline constexpr std::string_view kEdgeTypeNames[] = {"Generic", "PathogenLink", "Trajectory", "TestResult"};

inline std::string_view edge_type_name(EdgeType t) { return kEdgeTypeNames[static_cast<uint32_t>(t)]; }

inline std::optional<EdgeType> edge_type_from_index(uint32_t i) {
    // Only the indexes 0 to 3, one per type, are accepted.
    if (i > 3) return std::nullopt;
    return static_cast<EdgeType>(i);
}

// Matching is exact and case-sensitive: "Trajectory" gives Trajectory, while "trajectory" gives
// nothing.
inline std::optional<EdgeType> edge_type_from_name(std::string_view name) {
    for (uint32_t i = 0; i < 4; ++i)
        if (kEdgeTypeNames[i] == name) return static_cast<EdgeType>(i);
    return std::nullopt;
}

struct Edge {
    NodeKey source;
    NodeKey target;
    EdgeType edge_type = EdgeType::Generic;
    float weight = 0.0f;
};

}  // namespace kel
