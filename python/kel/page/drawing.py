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
    # What the node shares with the record in the middle: "workspace" or "family".
    relation: str


def neighbourhood_svg(centre: Node, neighbours: list[Node], title: str) -> str:
    """The record in the middle, its neighbours on a ring around it: a solid
    line for a shared workspace, a dashed one for the same family. Labels
    point away from the middle so that they do not cross the lines."""
    width, height = 760, 400
    cx, cy, rx, ry = width / 2, height / 2, 190, 140
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" class="graph" viewBox="0 0 {width} {height}" '
             f'role="img" aria-labelledby="graph-title">',
             f'<title id="graph-title">{escape(title)}</title>']
    places = []
    for i, node in enumerate(neighbours):
        angle = -math.pi / 2 + 2 * math.pi * (i + 0.5) / max(len(neighbours), 1)
        places.append((cx + rx * math.cos(angle), cy + ry * math.sin(angle), node))
    for x, y, node in places:
        parts.append(f'<line x1="{cx:.1f}" y1="{cy:.1f}" x2="{x:.1f}" y2="{y:.1f}" '
                     f'class="edge edge-{node.relation}"/>')
    for x, y, node in places:
        colour = FAMILY_COLOURS.get(node.family, "#444")
        anchor = "middle" if abs(x - cx) < 40 else "start" if x > cx else "end"
        lx = x + (0 if anchor == "middle" else 14 if anchor == "start" else -14)
        ly = y + (24 if y > cy + 20 else -14 if y < cy - 20 else 5)
        shape = (f'<circle cx="{x:.1f}" cy="{y:.1f}" r="9" fill="{colour}"/>'
                 f'<text x="{lx:.1f}" y="{ly:.1f}" text-anchor="{anchor}" class="node-label">'
                 f'{escape(_short(node.label, 30 if anchor == "middle" else 22))}</text>')
        if node.href:
            parts.append(f'<a href="{escape(node.href)}" class="node-link">'
                         f'<title>{escape(node.label)}</title>{shape}</a>')
        else:
            parts.append(shape)
    colour = FAMILY_COLOURS.get(centre.family, "#444")
    parts.append(f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="16" fill="{colour}" class="centre"/>'
                 f'<text x="{cx:.1f}" y="{cy + 38:.1f}" text-anchor="middle" class="node-label centre-label">'
                 f'{escape(_short(centre.label, 34))}</text>')
    parts.append("</svg>")
    return "".join(parts)


def bar_chart_svg(counts: list[tuple[str, str, int, bool]], title: str) -> str:
    """Horizontal bars, one per (family slug, label, count, count is a lower
    bound); the description says the same in words."""
    row, left, bar_width = 30, 170, 380
    height = row * len(counts) + 10
    top = max((count for _, _, count, _ in counts), default=0) or 1

    def figure(count: int, more: bool) -> str:
        return f"{count:,}+" if more else f"{count:,}"

    description = ", ".join(f"{label}: {figure(count, more)}" for _, label, count, more in counts)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" class="chart" viewBox="0 0 {left + bar_width + 90} {height}" '
             f'role="img" aria-labelledby="chart-title chart-desc">', f'<title id="chart-title">{escape(title)}</title>',
             f'<desc id="chart-desc">{escape(description)}</desc>']
    for i, (slug, label, count, more) in enumerate(counts):
        y = 5 + i * row
        length = bar_width * count / top
        parts.append(f'<text x="{left - 10}" y="{y + 18}" class="bar-label">{escape(label)}</text>'
                     f'<rect x="{left}" y="{y + 4}" width="{length:.1f}" height="18" rx="3" '
                     f'fill="{FAMILY_COLOURS.get(slug, "#444")}"/>'
                     f'<text x="{left + length + 8:.1f}" y="{y + 18}" class="bar-value">{figure(count, more)}</text>')
    parts.append("</svg>")
    return "".join(parts)
