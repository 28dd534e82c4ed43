"""flush, checkpoint, close and the context manager; what every method does
after close; durability of returned writes across a killed process."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import mivo

CLOSED = "database is closed: every file handle and memory map has been released; re-open it with Database.open()"
V = [0.5] * 8

AFTER_CLOSE = [
    "db.insert('a', V)", "db.upsert('a', V)", "db.update('a', V)",
    "db.insert_batch(['b'], np.ones((1, 8), np.float32))", "db.delete('a')", "db.delete_batch(['a'])",
    "db.update_metadata('a', {})", "db.count()", "db.get('a')", "db.get_many(['a'])", "db.list_all()",
    "db.list_ids()", "db.list_metadata_values('k')", "len(db)", "'a' in db", "db.search(V, 1)",
    "db.query(np.ones((1, 8)))", "db.explain(V, 'x')", "db.create_index()", "db.update_index()",
    "db.create_coarse_index(n_clusters=0)", "db.stats()", "db.flush()", "db.checkpoint()",
]


@pytest.mark.parametrize("call", AFTER_CLOSE)
def test_every_guarded_method_refuses_after_close(db, call):
    db.insert("a", V)
    db.close()
    with pytest.raises(RuntimeError) as e:
        eval(call, {"db": db, "V": V, "np": np})
    assert str(e.value) == CLOSED


def test_close_twice_and_enter_after_close(db):
    assert db.close() is None
    assert db.close() is None
    with db as same:
        assert same is db
    assert db.__exit__() is False
    assert db.__exit__(1, 2, 3) is False


def test_with_block_closes_and_propagates(tmp_path):
    with pytest.raises(KeyError):
        with mivo.Database.open(str(tmp_path / "c"), dimension=8) as db:
            db.insert("a", V)
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="^database is closed"):
        db.count()
    with mivo.Database.open(str(tmp_path / "c")) as db:
        assert db.get("a")["id"] == "a"


def test_checkpoint_merges_from_ten_segments(db):
    for i in range(9):
        db.insert(f"v{i}", V)
        db.flush()
    assert db.stats()["segment_count"] == 9
    db.checkpoint()
    assert db.stats()["segment_count"] == 9
    db.insert("v9", V)
    db.flush()
    assert db.stats()["segment_count"] == 10
    db.checkpoint()
    assert db.stats()["segment_count"] == 1
    assert len(db) == 10


def test_returned_writes_survive_a_killed_process(tmp_path):
    path = str(tmp_path / "c")
    code = textwrap.dedent(
        f"""
        import os, numpy as np, mivo
        db = mivo.Database.open({path!r}, dimension=8)
        db.insert("single", [1.0] * 8, {{"k": 1}}, "text")
        db.insert_batch([f"b{{i}}" for i in range(2500)], np.ones((2500, 8), np.float32))
        db.delete("b7")
        db.update_metadata("b8", {{"k": 2}})
        os._exit(0)  # no close, no flush, no interpreter shutdown
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True)
    db = mivo.Database.open(path)
    assert len(db) == 2500
    assert db.get("single") == {"id": "single", "metadata": {"k": 1}, "document": "text"}
    assert db.get("b7") is None and db.get("b8")["metadata"] == {"k": 2}
    db.close()
