"""create_index, update_index and create_coarse_index: defaults (the
construction list by dimension), argument conversion, alpha checked before a
build, and the graph and IVF roads they open for search."""

import json
import os

import numpy as np
import pytest

from conftest import rows


def index_state(db_path):
    with open(os.path.join(db_path, "manifest.json")) as f:
        return json.load(f)["index_state"]


@pytest.mark.parametrize("d, ef", [(128, 400), (384, 400), (385, 300), (1024, 300), (1536, 200)])
def test_default_construction_list_by_dimension(tmp_path, open_db, d, ef):
    db = open_db("c", dimension=d)
    db.insert_batch([str(i) for i in range(40)], rows(40, d))
    assert db.create_index() is None
    state = index_state(str(tmp_path / "c"))
    assert (state["max_degree"], state["ef_construction"], state["search_list_size"], state["alpha"]) == \
        (32, ef, 128, 1.2)


def test_arguments(tmp_path, open_db):
    db = open_db("c", dimension=8)
    db.insert_batch([str(i) for i in range(40)], rows(40, 8))
    db.create_index(max_degree=None, ef_construction=None)
    assert index_state(str(tmp_path / "c"))["max_degree"] == 32
    db.create_index(8, 50, 20, 1, 2)  # alpha given as an int
    state = index_state(str(tmp_path / "c"))
    assert (state["max_degree"], state["ef_construction"], state["search_list_size"], state["alpha"]) == \
        (8, 50, 20, 1.0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.create_index(max_degree=-1), OverflowError, None),
        (lambda db: db.update_index(search_list_size="8"), TypeError,
         "argument 'search_list_size': 'str' object cannot be interpreted as an integer"),
        (lambda db: db.create_index(alpha="x"), TypeError, "argument 'alpha': must be real number, not str"),
        (lambda db: db.create_index(alpha=float("nan")), ValueError, "alpha must be a finite number, got NaN"),
        (lambda db: db.update_index(alpha=float("inf")), ValueError, "alpha must be a finite number, got inf"),
        (lambda db: db.create_coarse_index(n_clusters=None), TypeError,
         "argument 'n_clusters': 'NoneType' object cannot be interpreted as an integer"),
        (lambda db: db.create_coarse_index(n_clusters=0), RuntimeError, "create_coarse_index requires n_clusters >= 1"),
    ],
)
def test_index_argument_errors(db, call, error, message):
    db.insert_batch([str(i) for i in range(40)], rows(40, 8))
    with pytest.raises(error) as e:
        call(db)
    assert message is None or str(e.value) == message
    assert db.stats()["has_index"] is False


def test_argument_errors_come_before_the_lock(db):
    db.close()
    with pytest.raises(OverflowError):
        db.create_index(max_degree=-1)
    with pytest.raises(ValueError, match="alpha must be a finite number"):
        db.create_index(alpha=float("nan"))
    with pytest.raises(RuntimeError, match="^database is closed"):
        db.create_coarse_index(n_clusters=0)  # the lock check comes before the engine's own


def test_builds_on_an_empty_collection(db):
    assert db.create_index() is None
    assert db.update_index() is None
    assert db.create_coarse_index() is None


def test_update_index_extends_the_graph(open_db):
    db = open_db(dimension=16, metric="l2")
    db.insert_batch([str(i) for i in range(300)], rows(300, 16))
    db.create_index()
    assert db.stats()["graph_nodes"] == 300
    db.insert_batch([f"n{i}" for i in range(50)], rows(50, 16, seed=1))
    assert db.stats()["delta_size"] == 50
    db.update_index()
    s = db.stats()
    assert (s["graph_nodes"], s["delta_size"]) == (350, 0)
    q = rows(1, 16, seed=1)[0]
    assert db.search(q, 1, _use_ann=True)[0]["id"] == "n0"
