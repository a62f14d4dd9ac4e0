"""Pictures the server draws as SVG: a record's neighbourhood and the bar
chart of record counts. Every text goes through escaping; nothing is
fetched from anywhere."""
from __future__ import annotations

import math
from dataclasses import dataclass
from html import escape

FAMILY_COLOURS = {
    "rules": "#2f6f8f", "goals": "#7a5c1e", "episodes": "#5b4f8f",
    "knowledge": "#2f7a4f", "external": "#8f3f5a", "metrics": "#555d66",
}


def _short(text: str, limit: int) -> str:
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit - 1] + "…"


@dataclass(frozen=True)
class Node:
    label: str
    family: str
    href: str | None
    relation: str


def neighbourhood_svg(centre: Node, neighbours: list[Node], title: str) -> str:
    """The record in the middle, its neighbours on a ring around it, each
    line labelled with what they share; neighbours are links."""
    width, height = 600, 400
    cx, cy, ring = width / 2, height / 2, 140
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" class="graph" viewBox="0 0 {width} {height}" '
             f'role="img" aria-labelledby="graph-title">',
             f'<title id="graph-title">{escape(title)}</title>']
    places = []
    for i, node in enumerate(neighbours):
        angle = -math.pi / 2 + 2 * math.pi * i / max(len(neighbours), 1)
        places.append((cx + ring * 1.6 * math.cos(angle), cy + ring * math.sin(angle), node))
    for x, y, node in places:
        parts.append(f'<line x1="{cx:.1f}" y1="{cy:.1f}" x2="{x:.1f}" y2="{y:.1f}" class="edge"/>')
        mx, my = (cx + x) / 2, (cy + y) / 2
        parts.append(f'<text x="{mx:.1f}" y="{my:.1f}" class="edge-label">{escape(node.relation)}</text>')
    for x, y, node in places:
        colour = FAMILY_COLOURS.get(node.family, "#444")
        shape = (f'<circle cx="{x:.1f}" cy="{y:.1f}" r="9" fill="{colour}"/>'
                 f'<text x="{x:.1f}" y="{y + 24:.1f}" class="node-label">{escape(_short(node.label, 24))}</text>')
        if node.href:
            parts.append(f'<a href="{escape(node.href)}" class="node-link">'
                         f'<title>{escape(node.label)}</title>{shape}</a>')
        else:
            parts.append(shape)
    colour = FAMILY_COLOURS.get(centre.family, "#444")
    parts.append(f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="16" fill="{colour}" class="centre"/>'
                 f'<text x="{cx:.1f}" y="{cy + 34:.1f}" class="node-label centre-label">'
                 f'{escape(_short(centre.label, 30))}</text>')
    parts.append("</svg>")
    return "".join(parts)


def bar_chart_svg(counts: list[tuple[str, str, int, bool]], title: str) -> str:
    """Horizontal bars, one per (family slug, label, count, count is a lower bound)."""
    row, left, bar_width = 30, 170, 380
    height = row * len(counts) + 10
    top = max((count for _, _, count, _ in counts), default=0) or 1
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" class="chart" viewBox="0 0 {left + bar_width + 90} {height}" '
             f'role="img" aria-labelledby="chart-title">', f'<title id="chart-title">{escape(title)}</title>']
    for i, (slug, label, count, more) in enumerate(counts):
        y = 5 + i * row
        length = bar_width * count / top
        figure = f"{count:,}+" if more else f"{count:,}"
        parts.append(f'<text x="{left - 10}" y="{y + 18}" class="bar-label">{escape(label)}</text>'
                     f'<rect x="{left}" y="{y + 4}" width="{length:.1f}" height="18" rx="3" '
                     f'fill="{FAMILY_COLOURS.get(slug, "#444")}"/>'
                     f'<text x="{left + length + 8:.1f}" y="{y + 18}" class="bar-value">{figure}</text>')
    parts.append("</svg>")
    return "".join(parts)
