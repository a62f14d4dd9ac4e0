"""Knowledge items: the generic insert's "KnowledgeItem" nodes, listed with
their embeddings, or the newest ones visible in a workspace."""


def test_all_items_with_embeddings_widened_to_64_bit(fresh):
    proc = fresh(
        """
        emb = [0.1, -0.0, 1e20, 2.5e-6, float("inf"), float("nan")] + [1.0] * 762
        kg.insert_node_with_edges("KnowledgeItem", '{"x": 1}', "w", emb)
        kg.insert_node_with_edges("KnowledgeItem", "naïve ✓")
        kg.insert_node_with_edges("Other", "not an item")
        print(kg.fetch_all_knowledge_items("d1"))
        print(kg.fetch_all_knowledge_items("d2") == kg.fetch_all_knowledge_items(""))
        """
    )
    listing, same = proc.stdout.splitlines()
    head = '{"items":[{"embedding":[0.10000000149011612,-0.0,1.0000000200408773e+20,2.499999936844688e-6,null,null,'
    assert listing.startswith(head)
    tail = (
        '1.0],"key":"NodeKey(1v1)","payload":"{\\"x\\": 1}","workspace_id":"w"},'
        '{"embedding":[],"key":"NodeKey(2v1)","payload":"naïve ✓","workspace_id":null}],"status":"success"}'
    )
    assert listing == head + "1.0," * 761 + tail
    assert same == "True"


def test_no_items_gives_empty_lists(fresh):
    proc = fresh(
        """
        kg.insert_rule(None, "d", "not an item")
        print(kg.fetch_all_knowledge_items("d"))
        print(kg.fetch_recent_knowledge_items("w", "d"))
        """
    )
    assert proc.stdout.splitlines() == ['{"items":[],"status":"success"}'] * 2


def test_recent_items_newest_first_within_scope(fresh):
    proc = fresh(
        """
        import time
        for ws in ["w", "x", None, "GLOBAL", "w", "W", None]:
            kg.insert_node_with_edges("KnowledgeItem", f"{ws}", ws)
            time.sleep(0.003)  # distinct creation milliseconds
        def recent(*args):
            return [(i["key"], i["payload"]) for i in json.loads(kg.fetch_recent_knowledge_items(*args))["items"]]
        print(recent("w", "d"))
        print(recent("w", "d", 2))
        print(recent("w", "d", 0))
        print(recent("GLOBAL", "d", 10))
        print(kg.fetch_recent_knowledge_items("x", "d", 1))
        """
    )
    assert proc.stdout.splitlines() == [
        "[('NodeKey(7v1)', 'None'), ('NodeKey(5v1)', 'w'), ('NodeKey(4v1)', 'GLOBAL'), "
        "('NodeKey(3v1)', 'None'), ('NodeKey(1v1)', 'w')]",
        "[('NodeKey(7v1)', 'None'), ('NodeKey(5v1)', 'w')]",
        "[]",
        "[('NodeKey(7v1)', 'None'), ('NodeKey(6v1)', 'W'), ('NodeKey(5v1)', 'w'), ('NodeKey(4v1)', 'GLOBAL'), "
        "('NodeKey(3v1)', 'None'), ('NodeKey(2v1)', 'x'), ('NodeKey(1v1)', 'w')]",
        '{"items":[{"key":"NodeKey(7v1)","payload":"None","workspace_id":null}],"status":"success"}',
    ]


def test_recent_items_order_by_marker_not_slot(fresh):
    proc = fresh(
        """
        import time
        old = kg.insert_node_with_edges("KnowledgeItem", "old", "w")
        time.sleep(0.003)
        kg.insert_node_with_edges("KnowledgeItem", "gone", "w")
        time.sleep(0.003)
        kg.insert_node_with_edges("KnowledgeItem", "mid", "w")
        kg.delete_node("NodeKey(2v1)")
        time.sleep(0.003)
        kg.insert_node_with_edges("KnowledgeItem", "new", "w")  # reuses slot 2
        items = json.loads(kg.fetch_recent_knowledge_items("w", "d"))["items"]
        print([(i["key"], i["payload"]) for i in items])
        """
    )
    assert proc.stdout.strip() == "[('NodeKey(2v3)', 'new'), ('NodeKey(3v1)', 'mid'), ('NodeKey(1v1)', 'old')]"

