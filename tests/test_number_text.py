"""Number text of stored 32-bit floats, written as 64-bit values in listings
and as 32-bit values in snapshots, against an independent model built on
numpy's shortest round-trip digits."""
import math
import random
import re
import struct

import numpy as np


def model(v, lo, hi, f32):
    if not math.isfinite(v):
        return "null"
    s = np.format_float_scientific(np.float32(v) if f32 else np.float64(v), unique=True, trim="-")
    neg = s.startswith("-")
    mant, e = s.lstrip("-").split("e")
    e, digits = int(e), mant.replace(".", "")
    sign = "-" if neg else ""
    if digits == "0":
        return sign + "0.0"
    n = len(digits)
    if lo <= e <= hi:
        if e < 0:
            return sign + "0." + "0" * (-e - 1) + digits
        if e < n - 1:
            return sign + digits[: e + 1] + "." + digits[e + 1:]
        return sign + digits + "0" * (e - n + 1) + ".0"
    return sign + digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + ("-" if e < 0 else "+") + str(abs(e))


def embeddings():
    rng = random.Random(7)
    special = [0.1, 1e-7, 1e-6, 1e12, 1e13, 123456.0, 1.0, 0.0, -0.0, 3.4028235e38, 1e-45, 100.0,
               float("inf"), float("nan"), 2.5e-6, 1e16]
    yield special + [rng.uniform(-1, 1) for _ in range(768 - len(special))]
    for _ in range(3):  # arbitrary bit patterns: subnormals, huge values, NaNs
        yield [struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))[0] for _ in range(768)]


def test_listing_and_snapshot_number_text(fresh):
    vectors = list(embeddings())
    proc = fresh(
        f"""
        from math import inf, nan
        for v in {vectors!r}:
            kg.insert_node_with_edges("KnowledgeItem", "x", None, v)
        print(kg.fetch_all_knowledge_items("d"))
        kg.snapshot_arena()
        """
    )
    listing = re.findall(r'"embedding":\[([^\]]*)\]', proc.stdout)
    snapshot = re.findall(r'"embedding":\[([^\]]*)\]', (fresh.path / ".kel_arena.json").read_text())
    assert len(listing) == len(snapshot) == len(vectors)
    for values, as64, as32 in zip(vectors, listing, snapshot):
        widened = [float(np.float32(v)) for v in values]
        assert as64.split(",") == [model(v, -5, 15, False) for v in widened]
        assert as32.split(",") == [model(v, -6, 12, True) for v in values]
