// Every Python-facing operation, as a plain function over typed arguments.
// The module surface (binder.hpp) converts Python arguments by these
// parameter types; lib.cpp registers each with its signature text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "surface/outcome.hpp"

namespace kel {

using Text = std::string_view;
using OptText = std::optional<std::string_view>;
using FloatVec = std::vector<float>;  // an embedding: any other length than 768 is refused
// A query vector of which only a prefix is read: a longer one is accepted,
// up to a length no embedding reaches.
struct QueryVector : std::vector<float> {};
using OptFloatVec = std::optional<std::vector<float>>;
using Json = Outcome<std::string>;  // compact JSON result text
using Flag = Outcome<bool>;

// Module surface
Json memory_status();
Flag is_node_synchronized();

// Graph store: generic node operations
Json insert_node_with_edges(Text node_type, Text metadata_json, OptText workspace_id, OptFloatVec embedding);
Json delete_node(Text node_key_str);
Json fetch_nodes_by_type(Text node_type_query);
Json fetch_graph_metrics();

// Persistence
Json snapshot_arena();
Json load_arena();

// Retrieval
Json hybrid_search(Text workspace_id, Text developer_id, Text query, QueryVector query_embedding, double alpha);
Json semantic_subgraph_traversal(FloatVec query_embedding, uint8_t depth, OptText workspace_id);
Json calculate_persona_similarity(FloatVec query_embedding);

// Query safety
Json query_graph(Text json_query);
Json query_vulnerability_vectors(Text category);

// Memory records
Json insert_rule(OptText workspace_id, Text developer_id, Text rule_text);
Json fetch_rules(OptText workspace_id, Text developer_id);
Json delete_rule(Text node_key_str);
Json store_project_goal(Text developer_id, OptText workspace_id, Text goal_text);
Json fetch_project_goals(Text developer_id, OptText workspace_id);
Json insert_episodic_log(Text workspace_id, Text developer_id, Text payload_json, OptFloatVec embedding);
Json fetch_episodic_logs(Text workspace_id, uint64_t limit);
Json fetch_episodic_logs_global(Text developer_id, uint64_t limit);
Json store_halvoreth_log(Text timestamp, Text interaction);
Json store_halvoreth_recommendation(Text rec_type, Text recommendation, Text confidence);
Json insert_proactive_insight(OptText workspace_id, Text developer_id, Text insight_json);
Json fetch_undelivered_insights(Text developer_id);
Json insert_research_metric(OptText workspace_id, Text developer_id, Text payload_json);
Json fetch_research_metrics(Text developer_id);
Json fetch_all_knowledge_items(Text developer_id);
Json fetch_recent_knowledge_items(Text workspace_id, Text developer_id, uint64_t limit);
Json insert_external_knowledge(OptText workspace_id, Text developer_id, Text query, Text result_json, int64_t expires_at);
Json fetch_external_knowledge(Text developer_id, Text query);
Json fetch_all_external_knowledge(Text developer_id);
Json store_curated_source(Text source_type, Text url_or_domain, Text description);
Json fetch_curated_sources(Text source_type);
Json delete_curated_source(Text node_key_str);
Json store_deployment_marker(Text uuid);
Flag check_deployment_marker(Text uuid);

// Developer identity and access
Json provision_api_key(Text google_uid, Text team_id, Text token_hash, Text device_id, Text device_name);
Json validate_developer_token(Text token_hash);
Json update_device_info(Text token_hash, Text hostname, Text ide_name);
Json revoke_device_key(Text device_id);
Json revoke_developer_account(Text google_uid);
Json authorize_email(Text email);
Flag is_email_authorized(Text email);
Json revoke_authorized_email(Text email);
Json get_roster();
Json fetch_psych_profile(Text developer_id);
Json update_psych_profile(Text developer_id, Text state_json);
Json fetch_core_identity(Text developer_id);
Json upsert_core_identity(Text developer_id, Text identity_payload);

}  // namespace kel
