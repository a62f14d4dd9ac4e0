"""Draws bench/results/scale.json (written by bench_scale.py) as
bench/results/scale.png: latency against arena size, log-log, one panel per
call, the module beside its baselines.

Run: python3 bench/plot_scale.py [--results bench/results/scale.json] [--out bench/results/scale.png]
"""
import argparse
import json
import os

import matplotlib
import matplotlib.ticker

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after choosing the file-only backend)

HERE = os.path.dirname(os.path.abspath(__file__))
STYLE = {
    "module": {"color": "tab:red", "marker": "o", "label": "kel_graph"},
    "sqlite": {"color": "tab:blue", "marker": "s", "label": "indexed sqlite3"},
    "dicts": {"color": "tab:green", "marker": "^", "label": "plain dicts"},
    "numpy": {"color": "tab:purple", "marker": "D", "label": "numpy float32"},
    "raw": {"color": "tab:gray", "marker": "v", "label": "plain write+fsync / read"},
}
PER_PROMPT = ["validate_developer_token", "fetch_undelivered_insights", "fetch_project_goals",
              "fetch_recent_knowledge_items", "fetch_external_knowledge", "fetch_rules", "fetch_research_metrics"]


def panels(results):
    """(title, {side: [seconds per size]}) for every panel, in reading order."""
    sizes = results["sizes"]
    out = []
    for name in sizes[0]["fetches"]:
        rows = sizes[-1]["fetches"][name]["rows"]
        out.append((f"{name}\n({rows} rows at the largest size)",
                    {side: [s["fetches"][name][side]["best"] for s in sizes] for side in ("module", "sqlite", "dicts")}))
    out.append(("per-prompt fetches, one of each, summed",
                {side: [sum(s["fetches"][n][side]["best"] for n in PER_PROMPT) for s in sizes]
                 for side in ("module", "sqlite", "dicts")}))
    for name in sizes[0]["vectors"]:
        out.append((name, {side: [s["vectors"][name][side]["best"] for s in sizes] for side in ("module", "numpy")}))
    out.append(("mean insert, whole mix",
                {side: [s["inserts"][side]["all"] for s in sizes] for side in ("module", "sqlite", "dicts")}))
    out.append(("snapshot_arena", {"module": [s["snapshot"]["snapshot_arena"] for s in sizes],
                                   "raw": [s["snapshot"]["raw_write_fsync"] for s in sizes]}))
    out.append(("load_arena", {"module": [s["snapshot"]["load_arena"] for s in sizes],
                               "raw": [s["snapshot"]["raw_read"] for s in sizes]}))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", default=os.path.join(HERE, "results", "scale.json"))
    ap.add_argument("--out", default=os.path.join(HERE, "results", "scale.png"))
    args = ap.parse_args()
    with open(args.results) as f:
        results = json.load(f)
    nodes = [s["nodes"] for s in results["sizes"]]
    drawn = panels(results)
    cols = 4
    rows = -(-len(drawn) // cols)
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.3 * rows), squeeze=False)
    for ax, (title, series) in zip(axes.flat, drawn):
        for side, seconds in series.items():
            ax.plot(nodes, seconds, **STYLE[side], markersize=4, linewidth=1.5)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(title, fontsize=9)
        ax.set_xlabel("arena nodes", fontsize=8)
        ax.set_ylabel("seconds per call", fontsize=8)
        ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.tick_params(labelsize=7)
        ax.grid(True, which="major", alpha=0.3)
    for ax in axes.flat[len(drawn):]:
        ax.axis("off")
    handles = [plt.Line2D([], [], **STYLE[s], linewidth=1.5) for s in STYLE]
    m = results["machine"]
    fig.legend(handles, [STYLE[s]["label"] for s in STYLE], loc="lower center", ncol=len(STYLE), fontsize=9,
               frameon=False)
    fig.suptitle(f"kel_graph latency against arena size (best of repetitions) - {m['cpu']}, {m['cores']} cores, "
                 f"{m['memory_gb']} GB, Python {m['python']}", fontsize=10)
    fig.tight_layout(rect=(0, 0.03, 1, 0.97))
    fig.savefig(args.out, dpi=110)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
