"""Calls from several Python threads at once: long operations run without the
interpreter lock and short ones give it away while they wait for the graph,
so every call stays atomic, nothing deadlocks and every thread's writes are
all there at the end."""


def test_writers_readers_and_snapshots_in_parallel_threads(fresh):
    fresh(
        """
        import threading

        DIMS = 768
        for i in range(2000):
            kg.insert_node_with_edges("KnowledgeItem", f"item {i}", "GLOBAL", [float(i % 7)] * DIMS)
        errors = []

        def writer(dev):
            try:
                for i in range(300):
                    kg.insert_rule("ws", dev, f"rule {i}")
                    if i % 50 == 0:
                        kg.insert_episodic_log("ws-" + dev, dev, '{"i":%d}' % i, [0.5] * DIMS)
            except BaseException as e:
                errors.append(e)

        def reader():
            try:
                for _ in range(40):
                    assert json.loads(kg.semantic_subgraph_traversal([1.0] * DIMS, 3, "GLOBAL"))["status"] == "success"
                    json.loads(kg.fetch_rules("ws", "dev-0"))
            except BaseException as e:
                errors.append(e)

        def saver():
            try:
                for _ in range(3):
                    kg.snapshot_arena()
            except BaseException as e:
                errors.append(e)

        threads = [threading.Thread(target=writer, args=(f"dev-{n}",)) for n in range(3)]
        threads += [threading.Thread(target=reader) for _ in range(2)] + [threading.Thread(target=saver)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=240)
        assert not any(t.is_alive() for t in threads), "a thread never finished"
        assert not errors, errors
        for n in range(3):
            rules = json.loads(kg.fetch_rules("ws", f"dev-{n}"))["rules"]
            assert [r["rule"] for r in rules] == [f"rule {i}" for i in range(300)]
            logs = json.loads(kg.fetch_episodic_logs("ws-" + f"dev-{n}", 10))["logs"]
            assert sorted(l["i"] for l in logs) == list(range(0, 300, 50))
        print(kg.load_arena())
        assert len(json.loads(kg.fetch_rules("ws", "dev-0"))["rules"]) <= 300
        """
    )
