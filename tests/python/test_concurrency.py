"""The lock around the engine under threads: readers run side by side, a
writer is not starved by a stream of searches, nothing written is lost, the
GIL is released during engine work, and a broken invariant poisons the lock
for every thread (forced through the module's test hook in a subprocess)."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np

from conftest import rows

POISONED = "database lock poisoned: a previous operation panicked; re-open the database"


def test_writer_is_not_starved_and_nothing_is_lost(open_db):
    db = open_db(dimension=32)
    db.insert_batch([f"base{i}" for i in range(20000)], rows(20000, 32))
    queries = rows(16, 32, seed=1)
    writer_done = threading.Event()
    errors = []
    searches = [0] * 8

    def reader(k):
        try:
            while not writer_done.is_set():
                db.search(queries[k], 10)
                searches[k] += 1
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def writer():
        try:
            for i in range(300):
                db.insert(f"new{i}", queries[i % 16])
        except Exception as e:  # pragma: no cover
            errors.append(e)
        finally:
            writer_done.set()

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    w = threading.Thread(target=writer)
    w.start()
    w.join(timeout=120)
    starved = w.is_alive()
    writer_done.set()
    for t in threads:
        t.join()
    assert not starved, "the writer did not get the lock while readers kept searching"
    assert not errors
    assert len(db) == 20300 and all(f"new{i}" in db for i in range(300))
    assert min(searches) > 0


def test_reader_arriving_behind_a_waiting_writer_waits(open_db):
    # A long read holds the lock; a writer arrives and waits; a reader that
    # arrives after the writer must wait for it too (a reader-preferring lock
    # lets it in at once). The late reader's count tells which happened.
    db = open_db(dimension=32)
    db.insert_batch([str(i) for i in range(20000)], rows(20000, 32))
    batch = rows(4000, 32, seed=1)
    started = time.perf_counter()
    db.query(batch, n_results=10, include=["id"])
    long_read = time.perf_counter() - started
    counts = []
    reader = threading.Thread(target=db.query, args=(batch,), kwargs={"n_results": 10, "include": ["id"]})
    writer = threading.Thread(target=db.insert, args=("late-write", batch[0]))
    late = threading.Thread(target=lambda: counts.append(db.count()))
    reader.start()
    time.sleep(long_read * 0.25)
    writer.start()
    time.sleep(long_read * 0.25)
    late.start()
    for t in (reader, writer, late):
        t.join()
    assert counts == [20001]


def test_gil_is_released_while_a_build_runs(open_db):
    db = open_db(dimension=32)
    db.insert_batch([str(i) for i in range(5000)], rows(5000, 32))
    ticks = 0
    t = threading.Thread(target=db.create_index)
    t.start()
    searcher = threading.Thread(target=db.search, args=(rows(1, 32)[0], 5))
    searcher.start()  # waits for the write lock without the GIL
    while t.is_alive():
        ticks += 1
        time.sleep(0)
    t.join()
    searcher.join()
    assert ticks > 10
    assert db.stats()["has_index"]


def run_with_panic_hook(code):
    env = dict(os.environ, MIVO_PYTHON_TEST_PANIC_ID="boom")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")


def test_panic_under_the_write_lock_poisons(tmp_path):
    lines = run_with_panic_hook(
        f"""
        import mivo
        db = mivo.Database.open({str(tmp_path / "c")!r}, dimension=4)
        db.insert("a", [1.0, 0, 0, 0])
        try:
            db.get("boom")                 # under the read lock: raised, not poisoning
        except Exception:
            print("caught by except Exception")
        except BaseException as e:
            print("panic", type(e).__name__, type(e).__mro__[1].__name__, e)
        print("count", db.count())
        try:
            db.insert("boom", [1.0, 0, 0, 0])
        except BaseException as e:
            print("panic", type(e).__name__, e)
        for call in (db.count, db.close, db.stats, lambda: len(db), lambda: db.__exit__(None, None, None)):
            try:
                call()
            except RuntimeError as e:
                print(e)
        print(db.__enter__() is db)
        """
    )
    assert lines[0] == "panic PanicException BaseException forced internal error for id 'boom'"
    assert lines[1] == "count 1"
    assert lines[2] == "panic PanicException forced internal error for id 'boom'"
    assert lines[3:8] == [POISONED] * 5
    assert lines[8] == "True"


def test_poison_and_close_hold_under_threads(tmp_path):
    lines = run_with_panic_hook(
        f"""
        import threading, numpy as np, mivo
        POISONED = {POISONED!r}
        db = mivo.Database.open({str(tmp_path / "c")!r}, dimension=16)
        db.insert_batch([str(i) for i in range(5000)], np.random.default_rng(0).standard_normal((5000, 16)).astype(np.float32))
        q = np.ones(16, np.float32)
        start = threading.Barrier(13)
        outcomes = []
        lock = threading.Lock()

        def record(kind):
            with lock:
                outcomes.append(kind)

        def reader(k):
            start.wait()
            for _ in range(300):
                try:
                    db.search(q, 5); db.count(); len(db); db.get(str(k))
                    record("ok")
                except RuntimeError as e:
                    record("poisoned" if str(e) == POISONED else "other: " + str(e))
                except BaseException as e:
                    record("unexpected " + repr(e))

        def writer(k):
            start.wait()
            for i in range(100):
                try:
                    db.upsert(f"w{{k}}-{{i}}", q)
                    record("ok")
                except RuntimeError as e:
                    record("poisoned" if str(e) == POISONED else "other: " + str(e))

        def panicker():
            start.wait()
            for _ in range(20):
                db.search(q, 5)
            try:
                db.insert("boom", q)
            except BaseException as e:
                record("panic " + type(e).__name__)

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(8)]
        threads += [threading.Thread(target=writer, args=(k,)) for k in range(4)]
        threads.append(threading.Thread(target=panicker))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        kinds = sorted(set(k if not k.startswith("other") else k for k in outcomes))
        print(kinds)
        print(outcomes.count("panic PanicException"))
        # After the panic every call of every thread sees the poisoned lock.
        for call in (lambda: db.search(q, 1), db.close, lambda: db.insert("z", q)):
            try:
                call(); print("no error")
            except RuntimeError as e:
                print(e == POISONED or str(e) == POISONED)
        """
    )
    kinds = eval(lines[0])
    assert set(kinds) <= {"ok", "poisoned", "panic PanicException"}, kinds
    assert "poisoned" in kinds
    assert lines[1] == "1"
    assert lines[2:5] == ["True"] * 3


def test_close_under_threads(open_db):
    db = open_db(dimension=16)
    db.insert_batch([str(i) for i in range(5000)], rows(5000, 16))
    q = rows(1, 16)[0]
    outcomes = []
    go = threading.Barrier(9)

    def reader():
        go.wait()
        while True:  # until this thread sees the database closed
            try:
                db.search(q, 5)
                db.insert_batch(["x"], q.reshape(1, 16), mode="upsert")
                outcomes.append("ok")
            except RuntimeError as e:
                outcomes.append(str(e))
                return

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    go.wait()
    time.sleep(0.05)
    db.close()
    for t in threads:
        t.join()
    closed = "database is closed: every file handle and memory map has been released; re-open it with Database.open()"
    assert set(outcomes) <= {"ok", closed}
    assert outcomes.count(closed) == 8
