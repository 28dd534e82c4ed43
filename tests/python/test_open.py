"""Database.open: option conversion, the checks in their order with their texts,
reopening with stored settings, the precision and quantizer names, and stats."""

import json
import os
import warnings

import pytest

import mivo
from mivo import Database


def manifest(path):
    with open(os.path.join(path, "manifest.json")) as f:
        return json.load(f)


def test_new_collection_needs_a_dimension(tmp_path):
    path = tmp_path / "new" / "deeper"
    with pytest.raises(ValueError, match="^dimension is required when opening a new database$"):
        Database.open(str(path))
    assert path.is_dir()


def test_reopen_takes_the_stored_settings(tmp_path):
    path = str(tmp_path / "c")
    Database.open(path, dimension=16, bits=8, seed=7, metric="cosine").close()
    db = Database.open(path, bits=4, seed=42, metric="ip")
    s = db.stats()
    assert (s["dimension"], s["bits"], s["metric"]) == (16, 8, "cosine")
    db.close()


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(dimension=16, bits=4, metric="cosine"), "bits mismatch: manifest has b=8, requested b=4"),
        (dict(dimension=32, bits=8, metric="cosine"), "dimension mismatch: manifest has d=16, requested d=32"),
        (dict(dimension=16, bits=8, metric="ip"), "metric mismatch: manifest has Cosine, requested Ip"),
    ],
)
def test_reopen_mismatch(tmp_path, kw, message):
    path = str(tmp_path / "c")
    Database.open(path, dimension=16, bits=8, seed=7, metric="cosine").close()
    with pytest.raises(RuntimeError) as e:
        Database.open(path, **kw)
    assert str(e.value) == message
    Database.open(path, dimension=16, bits=8, seed=99, metric="COSINE").close()  # the seed is not compared


@pytest.mark.parametrize(
    "kw, error, message",
    [
        (dict(metric="Manhattan"), ValueError, "Invalid metric: Manhattan"),
        (dict(rerank_precision="Int3"), ValueError,
         "Invalid rerank_precision: 'int3'. Use 'int8' (default), 'residual_int4' (compression-first), "
         "'int4' (deprecated), 'f16', 'f32', or None."),
        (dict(bits=0), ValueError, "bits must be >= 1"),
        (dict(bits=1, fast_mode=False), ValueError,
         "bits must be >= 2 when fast_mode=False (1 bit is reserved for QJL residual); got bits=1"),
        (dict(bits=9), ValueError,
         "bits must be <= 8; got 9 (values above 8 cause exponential codebook-generation slowdown)"),
        (dict(quantizer_type="Hadamard"), ValueError,
         "Invalid quantizer_type: 'Hadamard'. Valid values: 'dense', 'exact', 'srht'."),
        (dict(dimension=0), ValueError, "dimension must be > 0"),
        (dict(wal_flush_threshold=0), ValueError, "wal_flush_threshold must be >= 1"),
        (dict(text_language="klingon"), ValueError,
         'unknown text language "klingon"; supported: english, french, german, spanish, portuguese, italian, '
         'dutch, swedish, norwegian, danish, russian, or "none" to disable stemming'),
        # The checks run in a fixed order: the metric before the bits, the bits before the dimension.
        (dict(metric="x", bits=0), ValueError, "Invalid metric: x"),
        (dict(bits=0, dimension=0), ValueError, "bits must be >= 1"),
        (dict(bits=None), TypeError, "argument 'bits': 'NoneType' object cannot be interpreted as an integer"),
        (dict(seed=-1), OverflowError, "can't convert negative int to unsigned"),
        (dict(metric=None), TypeError, "argument 'metric': 'NoneType' object cannot be converted to 'str'"),
        (dict(rerank=1), TypeError, "argument 'rerank': 'int' object cannot be converted to 'bool'"),
        (dict(stopwords="the"), TypeError, "argument 'stopwords': a str cannot be taken as a sequence of str"),
    ],
)
def test_option_checks(tmp_path, kw, error, message):
    kw.setdefault("dimension", 8)
    path = tmp_path / "c"
    with pytest.raises(error) as e:
        Database.open(str(path), **kw)
    assert str(e.value) == message
    assert not (path / "manifest.json").exists()  # refused before the engine was touched


@pytest.mark.parametrize(
    "kw, stored",
    [
        (dict(rerank=True), "int8"),
        (dict(rerank=False), "disabled"),
        (dict(rerank=True, rerank_precision="I8"), "int8"),
        (dict(rerank=True, rerank_precision="Residual_INT4"), "residualint4"),
        (dict(rerank=True, rerank_precision="ri4"), "residualint4"),
        (dict(rerank=True, rerank_precision="half"), "f16"),
        (dict(rerank=True, rerank_precision="FULL"), "f32"),
        (dict(rerank=True, rerank_precision="float"), "f32"),
        (dict(rerank=True, rerank_precision="dequant"), "disabled"),
        (dict(rerank=True, rerank_precision=None), "int8"),
    ],
)
def test_rerank_precision_names(tmp_path, kw, stored):
    path = str(tmp_path / "c")
    Database.open(path, dimension=8, **kw).close()
    assert manifest(path)["rerank_precision"] == stored


def test_int4_is_deprecated(tmp_path):
    path = str(tmp_path / "a")
    with pytest.warns(DeprecationWarning, match="rerank_precision='int4' is deprecated"):
        Database.open(path, dimension=8, rerank=True, rerank_precision="i4").close()
    assert manifest(path)["rerank_precision"] == "int4"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            Database.open(str(tmp_path / "b"), dimension=8, rerank_precision="int4")
    assert not (tmp_path / "b" / "manifest.json").exists()


INT4_MESSAGE = (
    "rerank_precision='int4' is deprecated and strictly dominated by rerank=False at every benchmarked "
    "(dim, bits) cell. Use rerank_precision='residual_int4' for compression-first rerank (~31% disk savings "
    "vs int8 at near-int8 recall on b=4 cells), or rerank=False for the smallest disk footprint."
)


@pytest.mark.parametrize(
    "name, calls",
    [
        ("int4", [((INT4_MESSAGE, DeprecationWarning), {})]),
        ("I4", [((INT4_MESSAGE, DeprecationWarning), {})]),
        ("residual_int4", []),
    ],
)
def test_int4_warning_is_issued_by_warnings_warn(tmp_path, monkeypatch, name, calls):
    # Programs that replace warnings.warn (mock.patch("warnings.warn"), say)
    # must see the warning.
    seen = []
    monkeypatch.setattr(warnings, "warn", lambda *args, **kw: seen.append((args, kw)))
    Database.open(str(tmp_path / "c"), dimension=8, rerank=True, rerank_precision=name).close()
    assert seen == calls


@pytest.mark.parametrize(
    "given, stored", [("SRHT", "srht"), ("DENSE", "dense"), ("Exact", "exact"), (None, "dense")]
)
def test_quantizer_type(tmp_path, given, stored):
    path = str(tmp_path / "c")
    Database.open(path, dimension=8, quantizer_type=given).close()
    assert manifest(path)["quantizer_type"] == stored


def test_bits_one_in_fast_mode_opens(open_db):
    assert open_db(dimension=8, bits=1).stats()["bits"] == 1


@pytest.mark.parametrize(
    "name, message",
    [
        ("a/b", 'invalid collection name "a/b": must be a single path component with no separators'),
        ("a\\b", 'invalid collection name "a\\\\b": must be a single path component with no separators'),
        (".", 'invalid collection name ".": must be a single path component with no separators'),
        ("..", 'invalid collection name "..": must be a single path component with no separators'),
        ("a\x00b", 'invalid collection name "a\\0b": must not contain a NUL byte'),
    ],
)
def test_collection_name_refused(tmp_path, name, message):
    with pytest.raises(ValueError) as e:
        Database.open(str(tmp_path), dimension=8, collection=name)
    assert str(e.value) == message
    assert os.listdir(tmp_path) == []


def test_nul_in_path_refused(tmp_path):
    with pytest.raises(ValueError, match="^path must not contain a NUL byte$"):
        Database.open(str(tmp_path) + "/a\x00b", dimension=8)


def test_collection_is_a_sub_directory(tmp_path):
    Database.open(str(tmp_path), dimension=8, collection="docs").close()
    assert (tmp_path / "docs" / "manifest.json").exists()
    Database.open(str(tmp_path), dimension=8, collection="").close()  # empty: the path itself
    assert (tmp_path / "manifest.json").exists()


def test_directory_that_cannot_be_created(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        Database.open(str(tmp_path / "file" / "c"), dimension=8)


def test_text_settings_are_requested_whole(tmp_path):
    path = str(tmp_path / "c")
    Database.open(path, dimension=8, text_language="french").close()
    Database.open(path).close()  # no text option: the stored settings stay
    assert manifest(path)["analyzer"]["language"] == "french"
    Database.open(path, stopwords=[]).close()  # the options not given take their defaults
    assert manifest(path)["analyzer"] == {"language": "english", "stopwords": [], "split_on_punctuation": True}


def test_stats_keys(open_db):
    s = open_db(dimension=8, metric="l2").stats()
    assert list(s) == [
        "vector_count", "segment_count", "buffered_vectors", "dimension", "bits", "metric", "total_disk_bytes",
        "has_index", "index_nodes", "live_codes_bytes", "live_slot_count", "live_id_count", "live_vectors_count",
        "live_vectors_bytes_estimate", "metadata_entries", "metadata_bytes_estimate", "ann_slot_count",
        "graph_nodes", "delta_size", "ram_estimate_bytes",
    ]
    assert s["metric"] == "l2" and s["has_index"] is False
    assert all(type(v) is int for k, v in s.items() if k not in ("metric", "has_index"))


def test_second_open_of_an_open_directory_is_refused(open_db):
    open_db(dimension=8)
    with pytest.raises(RuntimeError):
        open_db(dimension=8)
