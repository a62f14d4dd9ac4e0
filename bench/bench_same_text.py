"""Two per-prompt fetches against plain dicts that give the same answer: the
same JSON text, byte for byte, written by json.dumps from the stored rows.

The plain-dicts baseline of bench_scale.py hands back the stored tuples
themselves; where it comes out ahead (a token's account, a project's goals)
the difference is the writing of the answer, which this benchmark puts on
both sides. Both fetches cost the same at any arena size (bench_scale.py
shows them flat from 10k to 1M nodes), so a small arena is enough.

Each side is timed as the best of several repeats, the sides alternating
round after round in one process, in nanoseconds per call.

Run: python3 bench/bench_same_text.py [--rounds 5]
"""
import argparse
import json
import timeit

import kel_graph as kg

TOKEN = "bench-token-hash-0001"
DEVELOPER, WORKSPACE = "bench-dev", "bench-ws"


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class DictFetches:
    """The stored rows as a careful Python developer keeps them, read back
    from the module so that both sides hold the same values."""

    def __init__(self):
        account = json.loads(kg.validate_developer_token(TOKEN))
        self.accounts = {TOKEN: [(account["developer_id"], account["team_id"])]}
        rows = json.loads(kg.fetch_project_goals(DEVELOPER, WORKSPACE))["goals"]
        self.goals = {(DEVELOPER, WORKSPACE): [(r["goal_text"], r["node_key"], r["timestamp"], r["workspace_id"])
                                               for r in rows]}

    def validate_developer_token(self, token):
        found = self.accounts.get(token)
        if not found:
            raise ValueError("Token hash not found in Graph DB.")
        developer, team = found[0]
        return compact({"developer_id": developer, "status": "success", "team_id": team})

    def fetch_project_goals(self, developer, workspace):
        goals = [{"goal_text": text, "node_key": key, "timestamp": stamp, "workspace_id": ws}
                 for text, key, stamp, ws in self.goals.get((developer, workspace), ())]
        return compact({"goals": goals, "status": "success"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    kg.provision_api_key("bench-uid", "bench-team", TOKEN, "bench-device", "laptop")
    for i in range(14):
        kg.store_project_goal(DEVELOPER, WORKSPACE, "Ship milestone %d of the bench project." % i)
    dicts = DictFetches()
    calls = {
        "validate_developer_token": (lambda: kg.validate_developer_token(TOKEN),
                                     lambda: dicts.validate_developer_token(TOKEN)),
        "fetch_project_goals (14 rows)": (lambda: kg.fetch_project_goals(DEVELOPER, WORKSPACE),
                                          lambda: dicts.fetch_project_goals(DEVELOPER, WORKSPACE)),
    }
    for name, (module, baseline) in calls.items():
        if module() != baseline():
            raise SystemExit(f"{name}: the two answers differ")

    best = {name: [float("inf"), float("inf")] for name in calls}
    number = 20000
    for _ in range(args.rounds):
        for name, sides in calls.items():
            for i, fn in enumerate(sides):
                ns = min(timeit.repeat(fn, number=number, repeat=3)) / number * 1e9
                best[name][i] = min(best[name][i], ns)

    print("| Call | kel_graph | plain dicts + json.dumps, same text | ratio |")
    print("|---|---:|---:|---:|")
    for name, (module_ns, dicts_ns) in best.items():
        print(f"| {name} | {module_ns:.0f} ns | {dicts_ns:.0f} ns | {module_ns / dicts_ns:.3f} |")


if __name__ == "__main__":
    main()
