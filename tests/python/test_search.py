"""search and explain: argument checks in their order with their texts, the
hybrid dict, include sets, l2 score signs, the dispatch between hybrid, IVF
and exhaustive search, and explain's provenance keys."""

import numpy as np
import pytest

from conftest import rows

V = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


@pytest.fixture
def docs(db):
    db.insert("a", [1.0, 0.1, 0, 0, 0, 0, 0, 0], {"kind": "shoe"}, "red running shoes")
    db.insert("b", [0.9, 0.3, 0, 0, 0, 0, 0, 0], {"kind": "shoe"}, "blue walking shoes")
    db.insert("c", [0.0, 1.0, 0, 0, 0, 0, 0, 0], {"kind": "hat"}, "green woollen hat")
    db.insert("d", [0.5, 0.5, 0, 0, 0, 0, 0, 0])
    return db


@pytest.mark.parametrize(
    "kw, error, message",
    [
        (dict(top_k=0), ValueError, "top_k must be a positive integer, got 0"),
        (dict(top_k=-3), ValueError, "top_k must be a positive integer, got -3"),
        (dict(top_k=0, query=[float("nan")] * 8), ValueError, "top_k must be a positive integer, got 0"),
        (dict(rerank_factor=0), ValueError, "rerank_factor must be between 1 and 100, got 0"),
        (dict(rerank_factor=101), ValueError, "rerank_factor must be between 1 and 100, got 101"),
        (dict(top_k=2**62, rerank_factor=8), ValueError, "top_k * rerank_factor is too large"),
        (dict(query=[float("nan")] + V[1:]), ValueError, "query vector contains non-finite values (NaN or Inf)"),
        (dict(query=np.array([np.inf] * 8, np.float32)), ValueError,
         "query vector contains non-finite values (NaN or Inf)"),
        (dict(query=[1.0, 2.0]), ValueError, "query dimension mismatch: expected 8, got 2"),
        (dict(filter={"kind": {"$like": "s"}}), ValueError, "unknown filter operator '$like' on field 'kind'"),
        (dict(filter="kind"), TypeError, "argument 'filter': 'str' object cannot be converted to 'dict'"),
        (dict(nprobe=-1), OverflowError, None),
        (dict(_use_ann=1), TypeError, "argument '_use_ann': 'int' object cannot be converted to 'bool'"),
        (dict(hybrid={"text": "x", "texts": ["x"]}), ValueError,
         'hybrid: unknown key "texts"; valid keys: text, weight, rrf_k, oversample'),
        (dict(hybrid={"weight": 0.5}), ValueError, "hybrid: missing required key 'text'"),
        (dict(hybrid={"text": 5}), TypeError, "'int' object cannot be converted to 'str'"),
        (dict(hybrid={"text": "shoes", "weight": 5}), ValueError, "hybrid.weight must be in [0.0, 1.0], got 5"),
        (dict(hybrid={"text": "shoes", "weight": -0.1}), ValueError,
         "hybrid.weight must be in [0.0, 1.0], got -0.1"),
        (dict(hybrid={"text": "shoes", "weight": float("nan")}), ValueError,
         "hybrid.weight must be in [0.0, 1.0], got NaN"),
        (dict(hybrid={"text": "shoes", "rrf_k": 0.5}), ValueError, "hybrid.rrf_k must be >= 1.0, got 0.5"),
        (dict(hybrid={"text": "shoes", "rrf_k": -float("inf")}), ValueError, "hybrid.rrf_k must be >= 1.0, got -inf"),
        (dict(hybrid={"text": "shoes", "oversample": 0}), ValueError, "hybrid.oversample must be >= 1"),
        (dict(hybrid={"text": "shoes", "oversample": -1}), OverflowError, None),
        (dict(hybrid={1: "x"}), TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_search_checks(docs, kw, error, message):
    kw.setdefault("query", V)
    kw.setdefault("top_k", 2)
    with pytest.raises(error) as e:
        docs.search(**kw)
    assert message is None or str(e.value) == message


def test_search_basics(docs):
    hits = docs.search(V, 2)
    assert [h["id"] for h in hits] == ["a", "b"]
    assert list(hits[0]) == ["id", "score", "metadata", "document"]
    assert hits[0]["metadata"] == {"kind": "shoe"} and hits[0]["document"] == "red running shoes"
    d = [h for h in docs.search(V, 4) if h["id"] == "d"][0]
    assert list(d) == ["id", "score", "metadata"] and d["metadata"] == {}  # d has neither
    assert docs.search(V, 10, filter={"kind": "hat"}, include=["id"]) == [{"id": "c"}]
    assert docs.search(V, 3, filter={}) == docs.search(V, 3)
    assert docs.search(np.array(V, np.float32), 4) == docs.search(V, 4)


def test_empty_hybrid_text_is_a_plain_search(docs):
    plain = docs.search(V, 3)
    assert docs.search(V, 3, hybrid={"text": ""}) == plain
    assert docs.search(V, 3, hybrid={"text": "", "weight": 7, "oversample": 0}) == plain
    with pytest.raises(ValueError, match="unknown key"):
        docs.search(V, 3, hybrid={"text": "", "nope": 1})


def test_hybrid_search(docs):
    hits = docs.search([0.0, 1.0, 0, 0, 0, 0, 0, 0], 3, hybrid={"text": "shoes", "weight": 0.9})
    assert {h["id"] for h in hits[:2]} == {"a", "b"}  # the text leg dominates
    fused = docs.search(V, 4, hybrid={"text": "shoes", "rrf_k": float("nan"), "oversample": 2}, include=["id"])
    assert len(fused) == 4
    # nprobe is ignored when a hybrid option is present.
    assert docs.search(V, 3, hybrid={"text": "shoes"}, nprobe=4) == docs.search(V, 3, hybrid={"text": "shoes"})


def test_l2_scores(open_db):
    db = open_db(dimension=8, metric="l2", rerank=True, rerank_precision="f32")
    db.insert_batch([str(i) for i in range(100)], rows(100, 8))
    q = rows(1, 8, seed=5)[0]
    hits = db.search(q, 5)
    assert all(h["score"] >= 0 for h in hits)
    assert [h["score"] for h in hits] == sorted(h["score"] for h in hits)
    assert db.search(q, 5, nprobe=3) == hits  # l2 never probes IVF: exhaustive
    db.insert("doc", q, None, "alpha beta")
    hybrid = db.search(q, 3, hybrid={"text": "alpha"})
    assert all(h["score"] < 0 for h in hybrid)  # the fused score, negated like every l2 score
    explained = db.explain(q, "alpha", top_k=3)
    assert explained[0]["id"] == "doc" and explained[0]["score"] > 0
    assert explained[0]["dense_score"] <= 0  # the engine's own (negative) distance


def test_widest_shape_searches_without_its_tables(open_db):
    # 65536 dimensions at 8 bits: a query's tables would take about 96 MiB,
    # past the engine's budget, so each query forms its entries as it scores.
    db = open_db(dimension=65536, bits=8, metric="cosine")
    vectors = rows(3, 65536, seed=2)
    db.insert_batch(["a", "b", "c"], vectors)
    for name, v in zip("abc", vectors):
        hits = db.search(v, 3)
        assert hits[0]["id"] == name
        assert hits[0]["score"] > 0.9
    assert [h["id"] for h in db.query(np.array(vectors), n_results=1)[0]] == ["a"]


def test_nprobe_without_ivf_is_exhaustive(open_db):
    db = open_db(dimension=16)
    db.insert_batch([str(i) for i in range(2000)], rows(2000, 16))
    q = rows(1, 16, seed=1)[0]
    exhaustive = db.search(q, 10, _use_ann=False)
    assert db.search(q, 10, nprobe=8, _use_ann=True) == exhaustive
    db.create_coarse_index(n_clusters=16)
    probed = db.search(q, 10, nprobe=16)  # every list probed
    assert {h["id"] for h in probed} == {h["id"] for h in exhaustive}


def test_explain(docs):
    out = docs.explain(V, "shoes", top_k=3)
    assert len(out) == 3
    assert list(out[0]) == ["id", "score", "fused_score", "dense_score", "dense_rank", "sparse_score",
                            "sparse_rank", "metadata", "document"]
    for hit in out:
        assert hit["score"] == hit["fused_score"]
        assert (hit["sparse_rank"] is None) == (hit["sparse_score"] is None)
    d = [h for h in docs.explain(V, "shoes", top_k=4) if h["id"] == "d"][0]
    assert d["sparse_score"] is None and d["document"] is None and d["metadata"] == {}
    assert docs.explain(V, "shoes", top_k=0) == []
    vector_only = docs.explain(V, "", top_k=4)
    assert [h["id"] for h in vector_only] == [h["id"] for h in docs.search(V, 4)]


@pytest.mark.parametrize(
    "kw, error, message",
    [
        (dict(weight=1.5), ValueError, "weight must be between 0.0 and 1.0, got 1.5"),
        (dict(weight=float("inf")), ValueError, "weight must be between 0.0 and 1.0, got inf"),
        (dict(rrf_k=float("nan")), ValueError, "rrf_k must be >= 1.0, got NaN"),
        (dict(rrf_k=0), ValueError, "rrf_k must be >= 1.0, got 0"),
        (dict(oversample=0), ValueError, "oversample must be >= 1"),
        (dict(top_k=None), TypeError, "argument 'top_k': 'NoneType' object cannot be interpreted as an integer"),
        (dict(text=None), TypeError, "argument 'text': 'NoneType' object cannot be converted to 'str'"),
        (dict(query=[1.0]), ValueError, "query dimension mismatch: expected 8, got 1"),
    ],
)
def test_explain_checks(docs, kw, error, message):
    kw.setdefault("query", V)
    kw.setdefault("text", "shoes")
    with pytest.raises(error) as e:
        docs.explain(**kw)
    assert str(e.value) == message


def test_automatic_graph_rule_starts_at_ten_thousand(open_db):
    db = open_db(dimension=16)
    db.insert_batch([str(i) for i in range(9999)], rows(9999, 16))
    db.create_index(max_degree=8, ef_construction=32)
    qs = rows(30, 16, seed=3)

    def roads():
        return ([db.search(q, 10, include=["id"]) for q in qs],
                [db.search(q, 10, include=["id"], _use_ann=False) for q in qs],
                [db.search(q, 10, include=["id"], _use_ann=True) for q in qs])

    auto, exhaustive, graph = roads()
    assert graph != exhaustive  # the two roads are told apart by their hits
    assert auto == exhaustive  # 9,999 live vectors: never the graph
    db.insert("one-more", qs[0])
    db.update_index()
    auto, exhaustive, graph = roads()
    assert auto == graph  # 10,000: the graph
    # nprobe without an IVF index asks for the exhaustive scan, graph or not.
    assert [db.search(q, 10, include=["id"], nprobe=4, _use_ann=True) for q in qs] == exhaustive
