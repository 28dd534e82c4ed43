"""One collection through its whole life: 20,000 clustered vectors with
metadata and documents, searched exhaustively, through the graph and through
IVF, with filters and hybrid text, then closed, reopened and searched again
with the same hits. Recall is measured against exact NumPy search."""

import numpy as np
import pytest

import mivo

N, D, K = 20_000, 32, 10
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]


def clustered(n, d, seed):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((64, d)) * 3
    return (centers[rng.integers(0, 64, n)] + rng.standard_normal((n, d))).astype(np.float32)


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)])


def test_whole_life(tmp_path):
    data = clustered(N, D, seed=1)
    queries = clustered(20, D, seed=2)
    ids = [f"id{i}" for i in range(N)]
    metadatas = [{"group": i % 10, "even": i % 2 == 0} for i in range(N)]
    documents = [f"{WORDS[i % 8]} {WORDS[(i // 8) % 8]}" for i in range(N)]
    exact = [[ids[j] for j in np.argsort(-(data @ q))[:K]] for q in queries]

    path = str(tmp_path / "e2e")
    # The Hadamard rotation has no stored matrix, so the reopened collection
    # scores with exactly the quantizer the first engine built (a dense
    # matrix is kept in bfloat16 and reads back rounded).
    db = mivo.Database.open(path, dimension=D, rerank=True, rerank_precision="f32", fast_mode=False,
                            quantizer_type="srht")
    db.insert_batch(ids, data, metadatas, documents)
    assert len(db) == N

    def ids_of(hits):
        return [h["id"] for h in hits]

    exhaustive = [ids_of(db.search(q, K, _use_ann=False)) for q in queries]
    assert recall(exhaustive, exact) >= 0.9
    wide_pool = [ids_of(db.search(q, K, _use_ann=False, rerank_factor=100)) for q in queries]
    assert recall(wide_pool, exact) >= 0.98  # the f32 copy reranks exactly

    filtered = db.search(queries[0], K, filter={"group": 3, "even": False})
    assert len(filtered) == K
    assert all(h["metadata"]["group"] == 3 and not h["metadata"]["even"] for h in filtered)

    hybrid = db.search(queries[0], K, hybrid={"text": "golf", "weight": 1.0})
    assert all("golf" in h["document"] for h in hybrid)

    db.create_index()
    assert db.stats()["has_index"]
    graph = [ids_of(db.search(q, K, _use_ann=True)) for q in queries]
    # The graph road reranks only the walk's best top_k approximate hits, so
    # its recall sits well below the exhaustive scan's; random ids would
    # score about 0.0005 here.
    assert recall(graph, exact) >= 0.2
    assert [ids_of(db.search(q, K)) for q in queries] == graph  # the automatic rule takes the graph

    db.create_coarse_index(n_clusters=64)
    probed_all = [ids_of(db.search(q, K, nprobe=64)) for q in queries]
    assert recall(probed_all, exhaustive) >= 0.95
    probed = [ids_of(db.search(q, K, nprobe=8)) for q in queries]
    assert recall(probed, exact) >= 0.8

    batch = [ids_of(hits) for hits in db.query(queries, n_results=K)]
    assert batch == graph

    def snapshot(db):
        return {
            "exhaustive": [ids_of(db.search(q, K, _use_ann=False)) for q in queries],
            "graph": [ids_of(db.search(q, K, _use_ann=True)) for q in queries],
            "ivf": [ids_of(db.search(q, K, nprobe=8)) for q in queries],
            "filtered": ids_of(db.search(queries[0], K, filter={"group": 3, "even": False})),
            "hybrid": ids_of(db.search(queries[0], K, hybrid={"text": "golf", "weight": 1.0})),
            "query": [ids_of(hits) for hits in db.query(queries, n_results=K)],
        }

    before = snapshot(db)
    assert before["exhaustive"] == exhaustive and before["graph"] == graph and before["ivf"] == probed
    db.close()

    db = mivo.Database.open(path)
    after = snapshot(db)
    for key in before:
        assert after[key] == before[key], key
    assert db.get("id5") == {"id": "id5", "metadata": {"group": 5, "even": False}, "document": documents[5]}
    db.close()
