"""query: the batch form of search. Its checks come in a fixed order (the
result count first), rows are read through any strides, every row must be
finite, and each row's hits equal a single search's."""

import numpy as np
import pytest

from conftest import rows


@pytest.fixture
def corpus(open_db):
    db = open_db(dimension=8)
    docs = ["red shoes", "blue shoes", "green hat", "yellow scarf"] * 25
    db.insert_batch([f"v{i}" for i in range(100)], rows(100, 8), [{"i": i} for i in range(100)], docs)
    return db


def test_rows_match_single_searches(corpus):
    q = rows(6, 8, seed=2)
    out = corpus.query(q, n_results=5)
    assert len(out) == 6
    for r in range(6):
        assert out[r] == corpus.search(q[r], 5)
    assert corpus.query(q.astype(np.float64), n_results=5) == out
    assert corpus.query(q, n_results=5, include=[]) == [[{}] * 5] * 6
    assert corpus.query(q[:2], where_filter={"i": {"$lt": 10}}, include=["id"]) == [
        corpus.search(q[r], 10, filter={"i": {"$lt": 10}}, include=["id"]) for r in range(2)]


def test_strided_rows(corpus):
    wide = rows(3, 16, seed=4)
    view = wide[:, ::2]
    assert corpus.query(view, n_results=3) == corpus.query(np.ascontiguousarray(view), n_results=3)
    assert corpus.query(wide[::-1, ::2], n_results=3) == corpus.query(np.ascontiguousarray(view)[::-1], n_results=3)


@pytest.mark.parametrize("hybrid", [None, {"texts": []}, {"text": "shoes"}])
def test_no_rows(corpus, hybrid):
    assert corpus.query(np.zeros((0, 8), np.float32), hybrid=hybrid) == []


@pytest.mark.parametrize(
    "kw, error, message",
    [
        (dict(n_results=0, query_embeddings=[[1.0] * 8]), ValueError, "n_results must be a positive integer, got 0"),
        (dict(n_results=-2), ValueError, "n_results must be a positive integer, got -2"),
        (dict(query_embeddings=[[1.0] * 8]), ValueError,
         "query_embeddings must be a 2-D numpy array (float32 or float64)"),
        (dict(query_embeddings=np.ones(8)), ValueError, "query_embeddings must be a 2-D numpy array (float32 or float64)"),
        (dict(query_embeddings=np.ones((2, 8), np.int64)), ValueError,
         "query_embeddings must be a 2-D numpy array (float32 or float64)"),
        (dict(query_embeddings=np.array([[1.0] * 8, [np.nan] + [1.0] * 7])), ValueError,
         "query_embeddings row 1 contains non-finite values (NaN or Inf)"),
        (dict(query_embeddings=np.ones((2, 3))), ValueError, "query dimension mismatch: expected 8, got 3 (row 0)"),
        (dict(where_filter={"i": {"$between": 1}}), ValueError, "unknown filter operator '$between' on field 'i'"),
        (dict(include=["vec"]), ValueError, 'invalid include field "vec"; valid values are: id, score, metadata, document'),
        (dict(hybrid={"text": "a", "foo": 1}), ValueError,
         'hybrid: unknown key "foo"; valid keys: text, texts, weight, rrf_k, oversample'),
        (dict(hybrid={"text": "a", "texts": ["a", "b"]}), ValueError,
         "hybrid: pass either 'texts' (per-query) or 'text' (broadcast), not both"),
        (dict(hybrid={"weight": 0.2}), ValueError, "hybrid: missing 'text' (single) or 'texts' (per-query)"),
        (dict(hybrid={"texts": ["a"]}), ValueError, "hybrid.texts has 1 entries but query_embeddings has 2 rows"),
        (dict(hybrid={"texts": "ab"}), TypeError, "a str cannot be taken as a sequence of str"),
        (dict(hybrid={"text": None}), TypeError, "'NoneType' object cannot be converted to 'str'"),
        (dict(hybrid={"text": "shoes", "weight": 5}), ValueError, "hybrid.weight must be in [0.0, 1.0], got 5"),
        (dict(hybrid={"text": "shoes", "weight": 0.1 + 1}), ValueError,
         "hybrid.weight must be in [0.0, 1.0], got 1.1"),
        (dict(hybrid={"texts": ["a", ""], "rrf_k": 0}), ValueError, "hybrid.rrf_k must be >= 1.0, got 0"),
        (dict(hybrid={"text": "shoes", "oversample": 0}), ValueError, "hybrid.oversample must be >= 1"),
        (dict(n_results=None), TypeError, "argument 'n_results': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_query_checks(corpus, kw, error, message):
    kw.setdefault("query_embeddings", rows(2, 8))
    with pytest.raises(error) as e:
        corpus.query(**kw)
    assert str(e.value) == message


def test_hybrid_texts(corpus):
    q = rows(2, 8, seed=7)
    plain = corpus.query(q, n_results=4)
    assert corpus.query(q, n_results=4, hybrid={"text": "", "weight": 5}) == plain
    assert corpus.query(q, n_results=4, hybrid={"texts": ["", ""], "oversample": 0}) == plain
    mixed = corpus.query(q, n_results=4, hybrid={"texts": ["scarf", ""], "weight": 1.0})
    assert all(h["document"] == "yellow scarf" for h in mixed[0])  # text leg only
    broadcast = corpus.query(q, n_results=4, hybrid={"text": "hat", "weight": 1.0})
    for r in range(2):
        assert broadcast[r] == corpus.search(q[r], 4, hybrid={"text": "hat", "weight": 1.0})


def test_l2_scores_are_distances(open_db):
    db = open_db(dimension=8, metric="l2")
    db.insert_batch([str(i) for i in range(50)], rows(50, 8))
    for hits in db.query(rows(3, 8, seed=9), n_results=5):
        scores = [h["score"] for h in hits]
        assert all(s >= 0 for s in scores) and scores == sorted(scores)
