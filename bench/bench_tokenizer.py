"""Tokenizer throughput (MB/s) on ASCII JSON and on mixed-script text: the
native tokenizer (through the kel_tokenizer_bench helper) against a pure
Python tokenizer of the same rules, run side by side on the same texts.
Tokens of both are compared first, so both do the same work.

Build the helper with -DKEL_BUILD_BENCH=ON, then run:
    python3 bench/bench_tokenizer.py BUILD_DIR/bench/kel_tokenizer_bench [--seconds 2]
"""
import argparse
import json
import os
import random
import re
import subprocess
import tempfile
import time
import unicodedata

# Unicode White_Space, exactly.
WHITE_SPACE = re.compile("[\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")
NUMERIC = {"Nd", "Nl", "No"}


def py_tokenize(text):
    """Lower-case the whole text, split at White_Space runs, keep letters and
    numerals. Python has no Alphabetic property; isalpha() (letters) agrees
    with it on the texts used here, which the token comparison checks."""
    out = []
    for word in WHITE_SPACE.split(text.lower()):
        token = "".join(c for c in word if c.isalpha() or unicodedata.category(c) in NUMERIC)
        if token:
            out.append(token)
    return out


def ascii_json_text(size, rng):
    records = []
    total = 0
    while total < size:
        r = json.dumps({
            "node_type": "EpisodicLog",
            "event": rng.choice(["edit", "build", "test", "commit"]),
            "file": f"src/module_{rng.randrange(1000)}.py",
            "line": rng.randrange(10_000),
            "summary": " ".join(rng.choice(["Refactor", "the", "parser", "to", "handle", "NULL", "values",
                                            "e-mail", "x86_64", "v2.3.1"]) for _ in range(12)),
        })
        records.append(r)
        total += len(r) + 1
    return "\n".join(records)


def mixed_text(size, rng):
    words = ["Straße", "ΟΔΟΣ", "σοφία", "Москва", "東京タワー", "café", "naïve", "Ǆemal", "½", "٣٤", "ⅫⅠ",
             "hello", "WORLD!", "node_type:", "x86_64", "ΣΑΣ.", "İstanbul"]
    spaces = [" ", " ", " ", "\n", "\u00a0", "\u3000", "\t"]
    parts = []
    total = 0
    while total < size:
        w = rng.choice(words)
        parts.append(w + rng.choice(spaces))
        total += len(w.encode()) + 1
    return "".join(parts)


def native_tokens(helper, path):
    out = subprocess.run([helper, "--tokens", path], capture_output=True, check=True).stdout
    return out.decode().splitlines()


def native_throughput(helper, path, seconds):
    out = json.loads(subprocess.run([helper, path, str(seconds)], capture_output=True, check=True).stdout)
    return out["bytes"] * out["rounds"] / out["seconds"] / 1e6


def python_throughput(text, seconds):
    size = len(text.encode())
    start = time.perf_counter()
    rounds = 0
    while True:
        py_tokenize(text)
        rounds += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return size * rounds / elapsed / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("helper", help="path of the kel_tokenizer_bench executable")
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--size", type=int, default=1_000_000, help="bytes per text")
    args = ap.parse_args()
    rng = random.Random(7)
    texts = {"ascii-json": ascii_json_text(args.size, rng), "mixed-script": mixed_text(args.size, rng)}
    print(f"{'text':<14}{'native MB/s':>14}{'python MB/s':>14}{'ratio':>10}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in texts.items():
            path = os.path.join(tmp, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            # Text files of Python add no newline translation on Linux.
            assert native_tokens(args.helper, path) == py_tokenize(text), f"tokens differ on {name}"
            native = native_throughput(args.helper, path, args.seconds)
            python = python_throughput(text, args.seconds)
            print(f"{name:<14}{native:>14.1f}{python:>14.2f}{native / python:>9.1f}x")


if __name__ == "__main__":
    main()
