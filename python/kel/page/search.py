"""Search over what the caller can see.

The records a developer can see are read through their families' functions
(so the same scope rules apply), ranked by BM25 over their texts and, when
the server has an embedder, blended with the cosine similarity of the
query's embedding and each text match's embedding. The blend and its
threshold are those of the engine's own hybrid search: min-max normalised
scores, `(1 - alpha) * text + alpha * meaning`, kept above 0.1.
"""
from __future__ import annotations

import math
import re
from collections import Counter
from dataclasses import dataclass
from typing import Callable, Sequence

from kel.page.families import FAMILIES, Reader, Row

ALPHA = 0.5
THRESHOLD = 0.1
# The families with words to search (metrics are numbers), how many of the
# newest records of each the search reads, and how many text matches are
# embedded for the blend.
SEARCHED = ("rules", "goals", "episodes", "knowledge", "external")
PER_FAMILY = 2000
EMBEDDED_MATCHES = 50
_WORD = re.compile(r"\w+", re.UNICODE)
_K1, _B = 1.2, 0.75

Embedder = Callable[[list[str]], Sequence[Sequence[float]]]


@dataclass(frozen=True)
class Hit:
    row: Row
    score: float


def tokens(text: str) -> list[str]:
    return _WORD.findall(text.lower())


def bm25_scores(query: str, texts: list[str]) -> list[float]:
    """BM25 of each text for the query's words. A text's length is counted
    in characters (only the ratio to the average matters), so that only the
    texts that hold a query word are split into words."""
    terms = set(tokens(query))
    if not terms or not texts:
        return [0.0] * len(texts)
    counts: dict[int, Counter[str]] = {}
    for i, text in enumerate(texts):
        lowered = text.lower()
        if any(term in lowered for term in terms):
            found = Counter(word for word in _WORD.findall(lowered) if word in terms)
            if found:
                counts[i] = found
    n = len(texts)
    average = sum(map(len, texts)) / n or 1.0
    idf = {term: math.log(1 + (n - f + 0.5) / (f + 0.5))
           for term in terms for f in [sum(1 for c in counts.values() if term in c)]}
    scores = [0.0] * n
    for i, found in counts.items():
        norm = _K1 * (1 - _B + _B * len(texts[i]) / average)
        scores[i] = sum(idf[term] * tf * (_K1 + 1) / (tf + norm) for term, tf in found.items())
    return scores


def _cosine(a: Sequence[float], b: Sequence[float]) -> float:
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return dot / (na * nb) if na > 0 and nb > 0 else 0.0


def _normalised(values: list[float]) -> list[float]:
    low, high = min(values), max(values)
    if high > low:
        return [(v - low) / (high - low) for v in values]
    return [1.0] * len(values)


def search_records(reader: Reader, query: str, embedder: Embedder | None) -> list[Hit]:
    rows = [row for family in FAMILIES.values() if family.slug in SEARCHED for row in family.rows(reader, PER_FAMILY)]
    scores = bm25_scores(query, [row.text for row in rows])
    matches = sorted((i for i, s in enumerate(scores) if s > 0), key=lambda i: -scores[i])
    if not matches:
        return []
    # Records without the query's words score 0 and are the minimum.
    best = scores[matches[0]]
    if embedder is None:
        blended = [(i, scores[i] / best) for i in matches]
    else:
        matches = matches[:EMBEDDED_MATCHES]
        vectors = embedder([query] + [rows[i].text for i in matches])
        text = [scores[i] / best for i in matches]
        meaning = _normalised([_cosine(vectors[0], v) for v in vectors[1:]])
        blended = [(i, t * (1 - ALPHA) + m * ALPHA) for i, t, m in zip(matches, text, meaning)]
    hits = [Hit(rows[i], score) for i, score in blended if score > THRESHOLD]
    hits.sort(key=lambda hit: -hit.score)
    return hits
