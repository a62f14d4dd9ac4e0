"""Result texts built on several threads at once: each thread writes into its
own reused buffer, and a proactive insight is handed over exactly once however
many callers ask for it at the same time."""
import json
import threading

import kel_graph as kg


def run_threads(count, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_each_insight_is_delivered_once_to_concurrent_fetchers():
    developer = "threads-insight-dev"
    total = 300
    seen = [[] for _ in range(4)]
    inserted = threading.Event()

    def work(i):
        if i == 0:
            for n in range(total):
                kg.insert_proactive_insight("w", developer, json.dumps({"text": f"insight {n}"}))
            inserted.set()
            return
        # Fetch while the inserts run, then once more after the last one.
        while not inserted.is_set():
            seen[i].extend(json.loads(kg.fetch_undelivered_insights(developer))["insights"])
        seen[i].extend(json.loads(kg.fetch_undelivered_insights(developer))["insights"])

    run_threads(4, work)
    delivered = [text for texts in seen for text in texts]
    assert sorted(delivered) == sorted(f"insight {n}" for n in range(total))
    assert kg.fetch_undelivered_insights(developer) == '{"insights":[],"status":"success"}'


def test_concurrent_results_are_each_callers_own():
    # Results of very different lengths, some built with the interpreter lock
    # released, so that buffers are reused at every size on every thread.
    for d in range(3):
        for n in range(40 * d + 1):
            kg.insert_rule("threads-ws", f"threads-dev-{d}", f"rule {n} of developer {d} " + "x" * (n * 37 % 500))
    kg.insert_node_with_edges("ThreadsResultType", '{"k":"v"}')
    calls = [lambda d=d: kg.fetch_rules("threads-ws", f"threads-dev-{d}") for d in range(3)]
    calls.append(lambda: kg.fetch_nodes_by_type("ThreadsResultType"))
    calls.append(lambda: kg.fetch_undelivered_insights("threads-nobody"))
    expected = [call() for call in calls]
    assert len({len(text) for text in expected}) == len(expected)

    def work(i):
        for r in range(200):
            k = (i + r) % len(calls)
            assert calls[k]() == expected[k]

    run_threads(4, work)
