"""insert, update, upsert and insert_batch: main paths, id checks by mode,
argument errors with their texts, finiteness on every write path (also per
slice of a batch while other threads run), and the slicing of big batches."""

import threading

import numpy as np
import pytest

from conftest import rows

V = [1.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5]
NAN_V = [float("nan")] + V[1:]
INF_V = V[:-1] + [float("inf")]


def exact_db(open_db, **kw):
    """l2 with an f32 rerank copy: search scores are exact distances."""
    return open_db(dimension=8, metric="l2", rerank=True, rerank_precision="f32", **kw)


def distance(db, vector, id):
    hits = db.search(np.array(vector), 10, include=["id", "score"], rerank_factor=10)
    return {h["id"]: h["score"] for h in hits}[id]


def test_single_row_modes(open_db):
    db = exact_db(open_db)
    db.insert("a", V, {"k": 1}, "first")
    assert db.get("a") == {"id": "a", "metadata": {"k": 1}, "document": "first"}
    with pytest.raises(RuntimeError) as e:
        db.insert("a", [0.0] * 8)
    assert str(e.value) == "ID 'a' already exists"
    assert distance(db, V, "a") == pytest.approx(0, abs=1e-5)  # unchanged
    db.update("a", [0.0] * 7 + [1.0])
    assert distance(db, [0.0] * 7 + [1.0], "a") == pytest.approx(0, abs=1e-5)
    assert db.get("a") == {"id": "a", "metadata": {}}  # a write replaces the metadata whole
    with pytest.raises(RuntimeError) as e:
        db.update("b", V)
    assert str(e.value) == "ID 'b' does not exist"
    db.upsert("b", V)
    db.upsert("b", V, {"v": 2})
    assert db.get("b")["metadata"] == {"v": 2}
    assert db.delete("b")
    with pytest.raises(RuntimeError, match="^ID 'b' does not exist$"):
        db.update("b", V)
    db.upsert("b", V)
    assert "b" in db and len(db) == 2


@pytest.mark.parametrize("method", ["insert", "update", "upsert"])
@pytest.mark.parametrize("vector", [NAN_V, INF_V, np.array(NAN_V, np.float32)], ids=["nan", "inf", "nan-f32"])
def test_every_single_row_write_refuses_non_finite(db, method, vector):
    db.insert("a", V)
    with pytest.raises(ValueError) as e:
        getattr(db, method)("a" if method != "insert" else "b", vector)
    assert str(e.value) == "vector contains non-finite values (NaN or Inf)"
    assert len(db) == 1


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("a", [1.0] * 3), ValueError, "vector dimension mismatch: expected 8, got 3"),
        (("a", V, ["x"]), TypeError, "argument 'metadata': 'list' object cannot be converted to 'dict'"),
        (("a", V, None, 5), TypeError, "argument 'document': 'int' object cannot be converted to 'str'"),
        ((5, V), TypeError, "argument 'id': 'int' object cannot be converted to 'str'"),
        (("a", "vector"), TypeError,
         "vector must be a numpy ndarray (float32 or float64) or a Python list of numbers"),
        (("x" * 65536, V), RuntimeError, "id is too long (65536 bytes, max 65535)"),  # the engine's own text
    ],
)
def test_single_row_argument_errors(db, args, error, message):
    with pytest.raises(error) as e:
        db.insert(*args)
    assert str(e.value) == message
    assert len(db) == 0


def test_zero_vector_in_a_normalizing_collection(open_db):
    db = open_db(dimension=8, normalize=True)
    with pytest.raises(RuntimeError, match="^Cannot normalize a zero vector: L2 norm is zero$"):
        db.insert("z", [0.0] * 8)


@pytest.mark.parametrize("k", [0, 3, 8])
def test_empty_batch_writes_nothing(db, k):
    assert db.insert_batch([], np.zeros((0, k), np.float32)) is None
    assert len(db) == 0 and db.stats()["buffered_vectors"] == 0


def test_failing_third_slice_keeps_the_first_two(db):
    db.insert("dup", V)
    ids = [f"r{i}" for i in range(4500)]
    ids[4200] = "dup"
    with pytest.raises(RuntimeError) as e:
        db.insert_batch(ids, rows(4500, 8))
    assert str(e.value) == "ID 'dup' already exists"
    stored = set(db.list_all())
    assert {f"r{i}" for i in range(4000)} <= stored
    assert len(db) < 4500


def test_batch_modes_and_lists(db):
    db.insert_batch(["a", "b"], rows(2, 8), [{"k": 1}, None], ["doc a", None])
    assert db.get("a") == {"id": "a", "metadata": {"k": 1}, "document": "doc a"}
    assert db.get("b") == {"id": "b", "metadata": {}}
    db.insert_batch(["b", "c"], rows(2, 8, seed=3), mode="upsert")
    db.insert_batch(["c"], rows(1, 8), ({"ignored": 1},), mode="update")  # a tuple is not a list: no metadata
    assert db.get("c") == {"id": "c", "metadata": {}}
    with pytest.raises(RuntimeError, match="^ID 'zz' does not exist$"):
        db.insert_batch(["zz"], rows(1, 8), mode="update")
    assert len(db) == 3


def test_float64_and_float32_store_the_same_codes(open_db):
    data = rows(50, 8)
    a, b = open_db("a", dimension=8), open_db("b", dimension=8)
    a.insert_batch([str(i) for i in range(50)], data)
    b.insert_batch([str(i) for i in range(50)], data.astype(np.float64))
    q = rows(1, 8, seed=9)[0]
    assert a.search(q, 50) == b.search(q, 50)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.insert_batch(["a"], rows(1, 8), mode="Insert"), ValueError, "Invalid mode"),
        (lambda db: db.insert_batch(["a"], rows(1, 8), mode=None), TypeError,
         "argument 'mode': 'NoneType' object cannot be converted to 'str'"),
        (lambda db: db.insert_batch("ab", rows(2, 8)), TypeError,
         "argument 'ids': a str cannot be taken as a sequence of str"),
        (lambda db: db.insert_batch(["a"], [[0.0] * 8]), TypeError,
         "argument 'vectors': 'list' object cannot be converted to 'numpy.ndarray[float32 | float64, 2-D]'"),
        (lambda db: db.insert_batch(["a"], np.zeros((1, 8), np.int32)), TypeError,
         "argument 'vectors': 'ndarray' object cannot be converted to 'numpy.ndarray[float32 | float64, 2-D]'"),
        (lambda db: db.insert_batch(["a"], np.zeros(8, np.float32)), TypeError,
         "argument 'vectors': 'ndarray' object cannot be converted to 'numpy.ndarray[float32 | float64, 2-D]'"),
        (lambda db: db.insert_batch(["a", "b"], rows(3, 8)), ValueError,
         "ids length (2) does not match number of vectors (3)"),
        (lambda db: db.insert_batch(["a", "b", "c"], np.zeros((3, 0), np.float32)), ValueError,
         "vector dimension mismatch: expected 8, got 0"),
        (lambda db: db.insert_batch(["a"], np.array([[np.nan] * 8])), ValueError,
         "vectors contain non-finite values (NaN or Inf)"),
        (lambda db: db.insert_batch(["a"], np.array([[1e300] + [0.0] * 7])), ValueError,
         "vectors contain non-finite values (NaN or Inf)"),
        (lambda db: db.insert_batch(["a"], rows(1, 8), [{}, {}]), ValueError,
         "metadatas length 2 does not match ids/vectors length 1"),
        (lambda db: db.insert_batch(["a"], rows(1, 8), None, []), ValueError,
         "documents length 0 does not match ids/vectors length 1"),
        (lambda db: db.insert_batch(["a"], rows(1, 8), [5]), TypeError,
         "'int' object cannot be converted to 'dict'"),
        (lambda db: db.insert_batch(["a"], rows(1, 8), None, [b"x"]), TypeError,
         "'bytes' object cannot be converted to 'str'"),
    ],
    ids=["mode-case", "mode-none", "ids-str", "vectors-list", "vectors-int", "vectors-1d", "ids-length",
         "zero-columns", "nan", "f32-overflow", "metadatas-length", "documents-length", "metadata-item",
         "document-item"],
)
def test_batch_errors(db, call, error, message):
    with pytest.raises(error) as e:
        call(db)
    assert str(e.value) == message
    assert len(db) == 0


def test_batch_finiteness_is_checked_per_slice(db):
    # Between two slices the GIL is released and other threads run; one of
    # them writes NaN into a later slice of the array after the up-front check.
    n = 40_000
    data = rows(n, 8)
    poisoned = threading.Event()

    def spoil():
        while len(db) < 2000:
            pass
        data[n - 1, 3] = np.nan
        poisoned.set()

    t = threading.Thread(target=spoil)
    t.start()
    try:
        db.insert_batch([str(i) for i in range(n)], data)
        finished_first = True
    except ValueError as e:
        assert str(e) == "vectors contain non-finite values (NaN or Inf)"
        finished_first = False
    t.join()
    if finished_first:
        pytest.skip("the batch finished before the other thread changed the array")
    assert poisoned.is_set()
    assert str(n - 1) not in db
    assert 2000 <= len(db) < n and len(db) % 2000 == 0


def test_batch_array_reallocated_between_slices(db):
    # resize(refcheck=False) frees the buffer under the batch; the next slice
    # must not read it.
    n = 40_000
    data = rows(n, 8)
    done = threading.Event()

    def shrink():
        while len(db) < 2000:
            pass
        data.resize((10, 8), refcheck=False)
        done.set()

    t = threading.Thread(target=shrink)
    t.start()
    try:
        db.insert_batch([str(i) for i in range(n)], data)
        finished_first = True
    except ValueError as e:
        assert str(e) == "vectors changed shape while insert_batch was writing it"
        finished_first = False
    t.join()
    if finished_first:
        pytest.skip("the batch finished before the other thread changed the array")
    assert 2000 <= len(db) < n


def test_batch_reads_views_through_their_strides(open_db):
    wide = rows(60, 16, seed=11)
    view = wide[::-1, ::2]  # negative row stride, column step 2
    a, b = open_db("a", dimension=8), open_db("b", dimension=8)
    a.insert_batch([str(i) for i in range(60)], view)
    b.insert_batch([str(i) for i in range(60)], np.ascontiguousarray(view))
    q = rows(1, 8, seed=12)[0]
    assert a.search(q, 60) == b.search(q, 60)
