"""Draws bench/results/scale.json (written by bench_scale.py) as
bench/results/scale.png: latency against arena size, log-log, one panel per
call, the module beside its baselines; and writes the same figures as a
Markdown table, bench/results/scale.md, for the README.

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
    out.append(("mean insert, whole mix (thread CPU time,\neach side alone in its process)",
                {side: [s["insert_cpu_alone"][side] for s in sizes] for side in ("module", "sqlite", "dicts")}))
    out.append(("snapshot_arena", {"module": [s["snapshot"]["snapshot_arena"] for s in sizes],
                                   "raw": [s["snapshot"]["raw_write_fsync"] for s in sizes]}))
    out.append(("load_arena", {"module": [s["snapshot"]["load_arena"] for s in sizes],
                               "raw": [s["snapshot"]["raw_read"] for s in sizes]}))
    return out


def fmt(seconds):
    if seconds >= 1:
        return f"{seconds:,.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:,.2f} ms"
    return f"{seconds * 1e6:,.1f} µs"


def markdown(results):
    """The figures of the largest size beside its baselines, then how the
    module's figures grow with the arena."""
    sizes = results["sizes"]
    last = sizes[-1]
    m = results["machine"]
    lines = [f"Measured {results['when']} on {m['cpu']} ({m['cores']} cores, {m['memory_gb']} GB), Python "
             f"{m['python']}, sqlite {m['sqlite']}, numpy {m['numpy']}; `{results['command']}`; "
             "best of several repetitions.", "",
             f"| Call at {last['nodes']:,} nodes | rows | kel_graph | indexed sqlite3 | plain dicts |",
             "|---|---:|---:|---:|---:|"]
    for name, f in last["fetches"].items():
        lines.append(f"| {name} | {f['rows']:,} | {fmt(f['module']['best'])} | {fmt(f['sqlite']['best'])} | "
                     f"{fmt(f['dicts']['best'])} |")
    summed = {side: sum(last["fetches"][n][side]["best"] for n in PER_PROMPT) for side in ("module", "sqlite", "dicts")}
    lines.append(f"| per-prompt fetches, one of each, summed | | {fmt(summed['module'])} | {fmt(summed['sqlite'])} | "
                 f"{fmt(summed['dicts'])} |")
    ins = last["inserts"]
    lines.append(f"| mean insert, sides interleaved in one process (thread CPU time) | | {fmt(ins['module']['all_cpu'])} | "
                 f"{fmt(ins['sqlite']['all_cpu'])} | {fmt(ins['dicts']['all_cpu'])} |")
    alone = last["insert_cpu_alone"]
    lines.append(f"| mean insert, each side alone in its process (thread CPU time, best of {results['alone_runs']} "
                 f"runs) | | {fmt(alone['module'])} | "
                 f"{fmt(alone['sqlite'])} | {fmt(alone['dicts'])} |")
    mem = last["memory_per_node"]
    lines.append(f"| steady memory per node (median of {results['alone_runs']} runs alone) | | {mem['module']:,.0f} B | "
                 f"{mem['sqlite']:,.0f} B | {mem['dicts']:,.0f} B |")
    lines += ["", f"| Call at {last['nodes']:,} nodes | rows | kel_graph | numpy float32 |", "|---|---:|---:|---:|"]
    for name, v in last["vectors"].items():
        lines.append(f"| {name} | {v['rows']:,} | {fmt(v['module']['best'])} | {fmt(v['numpy']['best'])} |")
    snap, threads = last["snapshot"], last["threads"]
    arena = mem["module"] * last["nodes"]
    lines += ["", f"| Persistence at {last['nodes']:,} nodes | kel_graph | plain file I/O of the same bytes |",
              "|---|---:|---:|",
              f"| snapshot_arena | {fmt(snap['snapshot_arena'])}, extra peak memory {snap['snapshot_peak_rss'] / arena:.0%} of the "
              f"arena | write+fsync {fmt(snap['raw_write_fsync'])} |",
              f"| load_arena | {fmt(snap['load_arena'])}, extra peak memory {snap['load_peak_rss'] / arena:.0%} of the arena | "
              f"read {fmt(snap['raw_read'])} |",
              f"| load_arena into a fresh process | {fmt(snap['fresh_load']['seconds'])}, extra peak memory "
              f"{snap['fresh_load']['extra_peak_rss'] / snap['fresh_load']['arena_rss']:.0%} of the arena it built | "
              f"read {fmt(snap['raw_read'])} |",
              "", f"During snapshot_arena a Python thread ticking every millisecond waited at most "
              f"{fmt(snap['tick_worst_wait'])} (the same thread in an idle process, for as long: "
              f"{fmt(snap['tick_worst_wait_idle'])}). Two threads running \"GLOBAL\" traversals took "
              f"{threads['ratio']:.2f}x the time of running them one after the other.", "",
              "| kel_graph as the arena grows | " + " | ".join(f"{s['nodes']:,}" for s in sizes) + " |",
              "|---|" + "---:|" * len(sizes)]
    for name in last["fetches"]:
        lines.append(f"| {name} | " + " | ".join(fmt(s["fetches"][name]["module"]["best"]) for s in sizes) + " |")
    for name in last["vectors"]:
        lines.append(f"| {name} | " + " | ".join(fmt(s["vectors"][name]["module"]["best"]) for s in sizes) + " |")
    lines.append("| mean insert, interleaved (thread CPU time) | " +
                 " | ".join(fmt(s["inserts"]["module"]["all_cpu"]) for s in sizes) + " |")
    lines.append(f"| mean insert, alone (thread CPU time, best of {results['alone_runs']} runs) | " +
                 " | ".join(fmt(s["insert_cpu_alone"]["module"]) for s in sizes) + " |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", default=os.path.join(HERE, "results", "scale.json"))
    ap.add_argument("--out", default=os.path.join(HERE, "results", "scale.png"))
    ap.add_argument("--table", default=os.path.join(HERE, "results", "scale.md"))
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
    with open(args.table, "w") as f:
        f.write(markdown(results))
    print(f"wrote {args.out} and {args.table}")


if __name__ == "__main__":
    main()
