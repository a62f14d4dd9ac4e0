"""Typing of the team handle: the 50 graph functions with the signatures of
kel_graph's own stubs, each answered by the team's actor, and batch()."""

from collections.abc import Iterable, Sequence
from typing import Any

from kel_graph import Embedding

from kel_fleet.team_homes import TeamHomes

class Team:
    team_id: str
    def __init__(self, homes: TeamHomes, team_id: str) -> None: ...
    def batch(self, calls: Iterable[Sequence[Any]]) -> list[Any]:
        """Run (name, args, kwargs) calls in one round trip; answers in order, an exception in place of a call that raised."""
    def memory_status(self) -> str:
        """Dummy FFI mapping exporting to Python's Polars/PyTorch boundary."""
    def query_graph(self, json_query: str) -> str:
        """Run a machine-readable JSON query; malformed queries raise ValueError."""
    def calculate_persona_similarity(self, query_embedding: Embedding) -> str:
        """Name the persona whose embedding best matches the 768-value query."""
    def insert_node_with_edges(
        self, node_type: str, metadata_json: str, workspace_id: str | None = None, embedding: Embedding | None = None
    ) -> str:
        """Store a typed node with metadata text and an optional 768-value embedding, and index the text."""
    def semantic_subgraph_traversal(self, query_embedding: Embedding, depth: int, workspace_id: str | None = None) -> str:
        """Gather the best-matching semantic insights into one context sentence."""
    def validate_developer_token(self, token_hash: str) -> str:
        """Return the developer and team that hold a token hash; ValueError when unknown."""
    def provision_api_key(self, google_uid: str, team_id: str, token_hash: str, device_id: str, device_name: str) -> str:
        """Create a developer account record for one token and device."""
    def authorize_email(self, email: str) -> str:
        """Add an e-mail address to the allow-list."""
    def is_email_authorized(self, email: str) -> bool:
        """Whether an e-mail address is on the allow-list (exact bytes)."""
    def is_node_synchronized(self) -> bool:
        """Always True."""
    def insert_episodic_log(
        self, workspace_id: str, developer_id: str, payload_json: str, embedding: Embedding | None = None
    ) -> str:
        """Remember one episode of a workspace, with an optional 768-value embedding, and index its text."""
    def fetch_episodic_logs(self, workspace_id: str, limit: int = 5) -> str:
        """The newest episodes of one workspace, oldest of them first."""
    def snapshot_arena(self) -> str:
        """Write the graph to .kel_arena.bin and .kel_arena.json in the current directory."""
    def load_arena(self) -> str:
        """Replace the graph with the binary snapshot, or the JSON one as fallback."""
    def get_roster(self) -> str:
        """List developer accounts with their devices and the authorized e-mail addresses."""
    def revoke_developer_account(self, google_uid: str) -> str:
        """Remove every account record of a developer."""
    def revoke_authorized_email(self, email: str) -> str:
        """Remove every allow-list entry of an e-mail address."""
    def fetch_episodic_logs_global(self, developer_id: str, limit: int = 5) -> str:
        """The newest episodes of one developer across workspaces, oldest of them first."""
    def revoke_device_key(self, device_id: str) -> str:
        """Remove every account record bound to a device."""
    def update_device_info(self, token_hash: str, hostname: str, ide_name: str) -> str:
        """Record the host name and editor of the device holding a token."""
    def upsert_core_identity(self, developer_id: str, identity_payload: str) -> str:
        """Store a developer's core identity document, creating it on first use."""
    def fetch_core_identity(self, developer_id: str) -> str:
        """A developer's core identity document."""
    def insert_proactive_insight(self, workspace_id: str | None, developer_id: str, insight_json: str) -> str:
        """Store an insight to hand over to a developer once."""
    def fetch_undelivered_insights(self, developer_id: str) -> str:
        """Hand over a developer's undelivered insights and mark them delivered."""
    def insert_external_knowledge(
        self, workspace_id: str | None, developer_id: str, query: str, result_json: str, expires_at: int
    ) -> str:
        """Cache an outside answer to a developer's query until expires_at (Unix milliseconds)."""
    def fetch_external_knowledge(self, developer_id: str, query: str) -> str:
        """The unexpired cached answers to exactly this query."""
    def fetch_all_external_knowledge(self, developer_id: str) -> str:
        """Every unexpired cached answer visible to a developer."""
    def insert_research_metric(self, workspace_id: str | None, developer_id: str, payload_json: str) -> str:
        """Store a JSON document of measurements for a developer."""
    def fetch_research_metrics(self, developer_id: str) -> str:
        """All parseable research metrics of a developer."""
    def insert_rule(self, workspace_id: str | None, developer_id: str, rule_text: str) -> str:
        """Store a behavioural rule for a developer ("SYSTEM": everyone) and workspace."""
    def fetch_rules(self, workspace_id: str | None, developer_id: str) -> str:
        """The rules that apply to a developer in a workspace."""
    def delete_rule(self, node_key_str: str) -> str:
        """Delete a rule by its node key text."""
    def delete_node(self, node_key_str: str) -> str:
        """Delete any node by its node key text."""
    def fetch_all_knowledge_items(self, developer_id: str) -> str:
        """Every knowledge item with its embedding."""
    def fetch_psych_profile(self, developer_id: str) -> str:
        """A developer's psych profile document."""
    def update_psych_profile(self, developer_id: str, state_json: str) -> str:
        """Store a developer's psych profile document, creating it on first use."""
    def hybrid_search(
        self, workspace_id: str, developer_id: str, query: str, query_embedding: Embedding, alpha: float
    ) -> str:
        """Rank a workspace's nodes by a blend of BM25 relevance and embedding similarity."""
    def fetch_recent_knowledge_items(self, workspace_id: str, developer_id: str, limit: int = 5) -> str:
        """The newest knowledge items visible in a workspace, newest first."""
    def store_halvoreth_log(self, timestamp: str, interaction: str) -> str:
        """Store one interaction of the assistant persona."""
    def store_halvoreth_recommendation(self, rec_type: str, recommendation: str, confidence: str) -> str:
        """Store one recommendation of the assistant persona."""
    def fetch_nodes_by_type(self, node_type_query: str) -> str:
        """Every node of one type with its properties, newest first."""
    def query_vulnerability_vectors(self, category: str) -> str:
        """Stored attack patterns of a category ("all" for every one)."""
    def fetch_graph_metrics(self) -> str:
        """Counts of nodes, edges, episodic logs and knowledge items."""
    def store_project_goal(self, developer_id: str, workspace_id: str | None, goal_text: str) -> str:
        """Store a developer's project goal."""
    def fetch_project_goals(self, developer_id: str, workspace_id: str | None) -> str:
        """A developer's goals in one workspace, or in all when workspace_id is None."""
    def store_curated_source(self, source_type: str, url_or_domain: str, description: str) -> str:
        """Store a classified web address or domain."""
    def fetch_curated_sources(self, source_type: str) -> str:
        """The curated sources of one classification."""
    def delete_curated_source(self, node_key_str: str) -> str:
        """Delete a trusted or blacklisted source by its node key text."""
    def check_deployment_marker(self, uuid: str) -> bool:
        """Whether a deployment identifier was stored."""
    def store_deployment_marker(self, uuid: str) -> str:
        """Record that a deployment identifier has happened."""
