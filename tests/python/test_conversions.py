"""Python values to the engine and back: metadata as JSON (numbers of every
kind, non-finite floats, unsupported objects, nesting limits, self-reference),
vectors from arrays of any layout and from lists, and the include list."""

import numpy as np
import pytest

V = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


def roundtrip(db, metadata):
    db.upsert("x", V, metadata)
    return db.get("x")["metadata"]


@pytest.mark.parametrize(
    "given, stored",
    [
        ({"a": float("nan"), "b": float("inf"), "c": -float("inf")}, {"a": None, "b": None, "c": None}),
        ({"n": 2**63}, {"n": 9.223372036854776e18}),
        ({"n": 2**63 - 1, "m": -(2**63)}, {"n": 2**63 - 1, "m": -(2**63)}),
        ({"n": 2**64 + 5}, {"n": 1.8446744073709552e19}),
        ({"n": 10**400}, {"n": None}),
        ({"s": {1, 2}, "b": b"x", "o": object()}, {"s": None, "b": None, "o": None}),
        ({"t": (1, "x")}, {"t": [1, "x"]}),
        ({"z": {"z": 1, "a": 2}}, {"z": {"a": 2, "z": 1}}),
        ({"t": True, "f": False, "none": None}, {"t": True, "f": False, "none": None}),
        ({"np_int": np.int64(-3), "np_f32": np.float32(0.5), "np_bool": np.bool_(True)},
         {"np_int": -3, "np_f32": 0.5, "np_bool": True}),
        ({"u": "h\u00e9llo \u2603", "e": ""}, {"u": "h\u00e9llo \u2603", "e": ""}),
        ({"f": 1.5, "i": 7, "neg": -7}, {"f": 1.5, "i": 7, "neg": -7}),
    ],
    ids=["non-finite", "2**63", "i64-range", "above-u64", "too-big", "unsupported", "tuple", "nested-order",
         "bools", "numpy-scalars", "unicode", "numbers"],
)
def test_metadata_roundtrip(db, given, stored):
    got = roundtrip(db, given)
    assert got == stored
    for k, v in stored.items():
        assert type(got[k]) is type(v), k
    if "z" in stored:
        assert list(got["z"]) == ["a", "z"]


@pytest.mark.parametrize("metadata", [{1: "x"}, {"a": {2: "y"}}, {"a": [{(1,): 0}]}])
def test_metadata_keys_must_be_str(db, metadata):
    with pytest.raises(TypeError, match="object cannot be converted to 'str'"):
        db.insert("k", V, metadata)
    assert db.get("k") is None


def nested(levels):
    v = 1
    for _ in range(levels):
        v = [v]
    return v


def test_nesting_limit(db):
    # The metadata object is level 1: 125 more levels are the most that the
    # engine's log reader reads back.
    db.insert("deep", V, {"x": nested(125)})
    with pytest.raises(ValueError, match="deeper than 126 levels"):
        db.insert("deeper", V, {"x": nested(126)})
    with pytest.raises(ValueError, match="deeper than 126 levels"):
        db.count(filter={"$and": [nested(200)]})


@pytest.mark.parametrize("kind", ["list", "dict", "mutual", "very-deep"])
def test_self_reference_and_deep_nesting_raise(db, kind):
    if kind == "list":
        value = []
        value.append(value)
    elif kind == "dict":
        value = {}
        value["me"] = value
    elif kind == "mutual":
        a, b = [], {}
        a.append(b)
        b["a"] = a
    else:
        value = nested(100_000)
    if kind == "mutual":
        value = a
    with pytest.raises(ValueError):
        db.insert("loop", V, {"x": value})
    with pytest.raises(ValueError):
        db.update_metadata("loop", {"x": value})
    assert db.get("loop") is None


def test_metadata_reopened_after_unclean_drop(tmp_path):
    import gc

    import mivo

    path = str(tmp_path / "c")
    db = mivo.Database.open(path, dimension=8)
    db.insert("deep", V, {"x": nested(125)}, "doc")
    del db  # no close: the next open replays the log
    gc.collect()
    db = mivo.Database.open(path)
    x = db.get("deep")["metadata"]["x"]
    depth = 0
    while isinstance(x, list):
        x, depth = x[0], depth + 1
    assert depth == 125
    db.close()


def strided_f32():
    base = np.arange(16, dtype=np.float32)
    return base[::2]


@pytest.mark.parametrize(
    "vector, expected",
    [
        (strided_f32(), [float(i) for i in range(0, 16, 2)]),
        (np.arange(8, dtype=np.float64)[::-1], [7.0, 6, 5, 4, 3, 2, 1, 0]),
        (np.arange(16, dtype=np.float32).reshape(2, 8)[1], [float(i) for i in range(8, 16)]),
        (np.asfortranarray(np.arange(16, dtype=np.float32).reshape(8, 2))[:, 1],
         [float(i) for i in range(1, 16, 2)]),
        ([1, 2.5, True, np.float32(0.25), 0, 0, 0, 0], [1.0, 2.5, 1.0, 0.25, 0, 0, 0, 0]),
    ],
    ids=["step-2", "negative-stride", "row-view", "fortran-column", "list"],
)
def test_vector_layouts(open_db, vector, expected):
    db = open_db(dimension=8, metric="l2", rerank=True, rerank_precision="f32")
    db.insert("v", vector)
    # Exact rerank against the stored f32 copy: the query equal to the
    # expected vector is at distance 0.
    hit = db.search(np.array(expected), 1, rerank_factor=1)[0]
    assert hit["id"] == "v" and hit["score"] == pytest.approx(0.0, abs=1e-4)


@pytest.mark.parametrize(
    "vector, message",
    [
        (np.zeros((1, 8), dtype=np.float32), "vector must be a numpy ndarray (float32 or float64) or a Python list of numbers"),
        (np.zeros(8, dtype=np.int64), "vector must be a numpy ndarray (float32 or float64) or a Python list of numbers"),
        (np.zeros(8, dtype=np.float16), "vector must be a numpy ndarray (float32 or float64) or a Python list of numbers"),
        (np.zeros(8, dtype=">f4"), "vector must be a numpy ndarray (float32 or float64) or a Python list of numbers"),
        (tuple(V), "vector must be a numpy ndarray (float32 or float64) or a Python list of numbers"),
        ([1.0, "2"] + V[2:], "vector list elements must be numeric (int or float)"),
    ],
    ids=["2-D", "int64", "float16", "big-endian", "tuple", "str-item"],
)
def test_vector_refused(db, vector, message):
    with pytest.raises(TypeError) as e:
        db.insert("v", vector)
    assert str(e.value) == message


def test_include_names(db):
    db.insert("a", V, {"k": 1}, "doc")
    assert db.search(V, 1, include=["ID", "Score"])[0].keys() == {"id", "score"}
    assert db.search(V, 1, include=[]) == [{}]
    assert list(db.search(V, 1, include=["document", "metadata", "id"])[0]) == ["id", "metadata", "document"]
    with pytest.raises(ValueError) as e:
        db.search(V, 1, include=["vector"])
    assert str(e.value) == 'invalid include field "vector"; valid values are: id, score, metadata, document'
    with pytest.raises(ValueError) as e:
        db.search(V, 1, include=['Ve"c'])
    assert str(e.value).startswith('invalid include field "Ve\\"c";')


def test_lone_surrogate_raises_unicode_error(db):
    with pytest.raises(UnicodeEncodeError):
        db.insert("\ud800", V)
    with pytest.raises(UnicodeEncodeError):
        db.insert("a", V, {"k": "\udfff"})


def test_dict_changed_while_converted_is_a_panic_that_does_not_poison(db):
    class Grows:
        def __init__(self, d):
            self.d = d

        def __float__(self):
            self.d["new"] = 1
            return 1.0

    metadata = {"a": 1}
    metadata["b"] = Grows(metadata)
    with pytest.raises(BaseException) as e:
        db.insert("x", V, metadata)
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "PanicException"
    assert str(e.value) == "dictionary changed size during iteration"
    db.insert("x", V)  # converted before any lock was taken: nothing is poisoned
    assert len(db) == 1
