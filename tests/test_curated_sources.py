"""Curated sources: classified addresses; only trusted and blacklisted
sources can be deleted here."""
import json
import time

import pytest

import kel_graph as kg


def store(source_type, url, description=""):
    return json.loads(kg.store_curated_source(source_type, url, description))["node_key"]


def keys_of(source_type):
    return [s["node_key"] for s in json.loads(kg.fetch_curated_sources(source_type))["sources"]]


def test_first_source_in_a_fresh_process(fresh):
    proc = fresh(
        """
        import time
        before = time.time_ns() // 1_000_000
        print(kg.store_curated_source("TrustedSource", "site-a", "docs"))
        after = time.time_ns() // 1_000_000
        out = kg.fetch_curated_sources("TrustedSource")
        stamp = json.loads(out)["sources"][0]["timestamp"]
        print(before <= stamp <= after)
        print(out.replace(str(stamp), "T"))
        print(kg.fetch_curated_sources("trustedsource"))
        """
    )
    assert proc.stdout.splitlines() == [
        '{"node_key":"NodeKey(1v1)","status":"success"}',
        "True",
        '{"sources":[{"description":"docs","node_key":"NodeKey(1v1)","timestamp":T,"url_or_domain":"site-a"}],'
        '"status":"success"}',
        '{"sources":[],"status":"success"}',
    ]


@pytest.mark.parametrize("source_type", ["TrustedSource", "BlacklistedSource"])
def test_deletable_kinds_are_deleted_once(source_type):
    key = store(source_type, "https://example.org/ü", "dup")
    twin = store(source_type, "https://example.org/ü", "dup")
    assert kg.delete_curated_source(key) == '{"msg":"Curated source deleted","status":"success"}'
    assert kg.delete_curated_source(key) == '{"msg":"Curated source not found","status":"error"}'
    assert key not in keys_of(source_type) and twin in keys_of(source_type)


@pytest.mark.parametrize("source_type", ["Reference", "trustedsource", "", "Rule"])
def test_other_kinds_are_listed_but_not_deleted(source_type):
    key = store(source_type, "site", "d")
    assert key in keys_of(source_type)
    assert kg.delete_curated_source(key) == '{"msg":"Curated source not found","status":"error"}'
    assert key in keys_of(source_type)


def test_keys_of_other_records_and_near_miss_key_texts_are_not_found():
    rule = json.loads(kg.insert_rule(None, "curated-dev", "r"))["node_key"]
    assert kg.delete_curated_source(rule) == '{"msg":"Curated source not found","status":"error"}'
    assert json.loads(kg.fetch_rules(None, "curated-dev"))["rules"][0]["key"] == rule
    key = store("TrustedSource", "near-miss")
    for text in [key.lower(), key + " ", key.replace("(", "( "), "", "NodeKey(0v0)"]:
        assert json.loads(kg.delete_curated_source(text))["status"] == "error"
    assert key in keys_of("TrustedSource")


def test_items_keep_slot_order_and_texts_unchanged():
    kind = "Kind-" + str(time.time_ns())
    entries = [("", ""), ("b.example", "naïve \"quoted\"\n"), ("a.example", "✓")]
    keys = [store(kind, url, desc) for url, desc in entries]
    sources = json.loads(kg.fetch_curated_sources(kind))["sources"]
    assert [(s["node_key"], s["url_or_domain"], s["description"]) for s in sources] == [
        (k, url, desc) for k, (url, desc) in zip(keys, entries)
    ]
