// Deployment markers: the identifiers of deployments that have happened.
// Unlike other records a marker's id is the creation time in nanoseconds and
// its marker is 0; all live in the workspace "system".
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {

Json store_deployment_marker(Text uuid) {
    auto arena = global_arena().write();
    Node node = make_record("system", 0, {{"node_type", "DeploymentMarker"}, {"uuid", uuid}});
    node.id = now_nanos();
    arena->insert_node(std::move(node));
    std::string msg = "Deployment marker ";
    msg.append(uuid).append(" stored");
    return message_result(msg, "success");
}

Flag check_deployment_marker(Text uuid) {
    auto arena = global_arena().read();
    return arena->records(RecordKey::DeploymentByUuid, {uuid}) != nullptr;
}

}  // namespace kel
