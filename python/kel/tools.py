"""The offered functions as MCP tools: names, parameter names and
descriptions are kel_graph's own (from its typing stubs), results are the
function's JSON text plus the same object as structured content."""
import functools
import json
from typing import Any

import mcp_types as types

from kel import access, reference

# JSON-schema types of the stubs' parameter annotations.
_SCHEMA_TYPES: dict[str, Any] = {
    "str": "string",
    "str | None": ["string", "null"],
    "int": "integer",
    "float": "number",
}
# Calls that change nothing (fetch_undelivered_insights marks what it hands
# over, so it is not one of them).
_READ_ONLY = frozenset(access.TEAM_READS) | {
    "fetch_rules", "fetch_project_goals", "fetch_episodic_logs", "fetch_episodic_logs_global",
    "fetch_research_metrics", "fetch_all_knowledge_items", "fetch_recent_knowledge_items",
    "fetch_external_knowledge", "fetch_all_external_knowledge", "fetch_core_identity", "fetch_psych_profile",
    "hybrid_search", "semantic_subgraph_traversal",
}  # fmt: skip


def parameter_schema(name: str, parameter: reference.Parameter) -> dict[str, Any]:
    schema: dict[str, Any] = {"type": _SCHEMA_TYPES[parameter.annotation]}
    if not parameter.required:
        schema["default"] = parameter.default
    if access.EMBEDDED_TEXT.get(name, ("",))[0] == parameter.name:
        schema["description"] = "Text; the server computes its embedding."
    return schema


@functools.cache
def tools_for(with_embedder: bool) -> tuple[types.Tool, ...]:
    """The tools of every memory served with (or without) an embedder, built once."""
    return tuple(tool(offer) for offer in access.offers_for(with_embedder).values())


def tool(offer: access.Offer) -> types.Tool:
    schema = {
        "type": "object",
        "properties": {p.name: parameter_schema(offer.name, p) for p in offer.parameters},
        "required": [p.name for p in offer.parameters if p.required],
        "additionalProperties": False,
    }
    return types.Tool(
        name=offer.name,
        description=offer.description,
        input_schema=schema,
        annotations=types.ToolAnnotations(
            read_only_hint=offer.name in _READ_ONLY,
            destructive_hint=offer.name.startswith("delete_"),
            open_world_hint=False,
        ),
    )


def result(text: str) -> types.CallToolResult:
    """The function's JSON text, and the same value as structured content (a
    value that is not an object, such as a bool, is wrapped as {"result": ...})."""
    value = json.loads(text)
    structured = value if isinstance(value, dict) else {"result": value}
    return types.CallToolResult(content=[types.TextContent(type="text", text=text)], structured_content=structured)


def error(message: str) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(type="text", text=message)], is_error=True)
