// Halvoreth's own interaction log and recommendations: write-only records in
// the fixed workspace "Halvoreth", owned by no developer. They are read back
// through the generic listing by type.
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {
constexpr std::string_view kHalvorethWorkspace = "Halvoreth";
}

Json store_halvoreth_log(Text timestamp, Text interaction) {
    auto arena = global_arena().write();
    Node node = make_record(
        kHalvorethWorkspace, now_millis(),
        {{"node_type", "HalvorethEpisodicLog"}, {"timestamp", timestamp}, {"interaction", interaction}});
    return inserted_result("Halvoreth log written natively to GraphArena.", arena->insert_node(std::move(node)));
}

Json store_halvoreth_recommendation(Text rec_type, Text recommendation, Text confidence) {
    auto arena = global_arena().write();
    Node node = make_record(kHalvorethWorkspace, now_millis(),
                            {{"node_type", "HalvorethRecommendation"},
                             {"type", rec_type},
                             {"recommendation", recommendation},
                             {"confidence", confidence}});
    return inserted_result("Halvoreth recommendation written.", arena->insert_node(std::move(node)));
}

}  // namespace kel
