"""Benchmark of the Python module mivo: one table of write and search speed
and of recall, each figure beside a baseline measured in the same run.

Rows:
  insert_batch          vectors/s through insert_batch (write-ahead log on);
                        baseline: writing the same float32 bytes to a file.
  search 1 thread       queries/s of db.search on one Python thread.
  search 8 threads      queries/s of 8 Python threads; ratio to 1 thread (the
                        GIL is released, so it should scale like the scan);
                        once over the whole collection (each search already
                        spread over the worker pool) and once over 5,000
                        vectors (each search scanned on its calling thread).
  query() 1000 rows     rows/s of one db.query call; ratio to 1-thread search.
  python layer          the binding's own cost per search (the same call on
                        an empty collection, where the engine returns at
                        once), as a share of one exhaustive search.
  sha256 8 threads      a GIL-free reference: how far 8 Python threads that
                        release the GIL scale on this machine right now.
  recall@10             exhaustive (rerank on), graph and IVF at their
                        defaults, against exact NumPy search.
  graph L=...           recall@10 and queries/s over ann_search_list_size.

Data: seeded clustered unit vectors (ip on unit vectors is cosine); the
queries are 200 held-out points of the same distribution.
Default shapes finish in a few minutes: 20,000 x 768 and 100,000 x 128.
--full runs the reference shapes 100,000 x 768 and 1,000,000 x 128.

Usage: python3 bench/python/bench_python.py [--full] [--shapes N:D,N:D]
"""

import argparse
import os
import platform
import shutil
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

import mivo

K = 10
SEED = 20261212


def clustered(n, d, seed, clusters=256):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, d)).astype(np.float32)
    out = np.empty((n, d), np.float32)
    step = 100_000
    for s in range(0, n, step):
        m = min(step, n - s)
        x = centers[rng.integers(0, clusters, m)] + 0.5 * rng.standard_normal((m, d)).astype(np.float32)
        out[s:s + m] = x / np.linalg.norm(x, axis=1, keepdims=True)
    return out


def exact_top_k(data, queries, k):
    out = []
    for s in range(0, len(queries), 64):
        scores = queries[s:s + 64] @ data.T
        top = np.argpartition(-scores, k, axis=1)[:, :k]
        for row, cand in zip(scores, top):
            out.append(cand[np.argsort(-row[cand])])
    return out


def recall(hits, truth, ids_index):
    total = 0.0
    for h, t in zip(hits, truth):
        got = {ids_index[x["id"]] for x in h}
        total += len(got & set(t.tolist())) / len(t)
    return total / len(truth)


def timed(fn, repeats=3):
    """Median wall time of fn over `repeats` runs (after one warm-up)."""
    fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def seq_write_seconds(data, directory):
    path = os.path.join(directory, "baseline.bin")
    raw = data.tobytes()
    t = time.perf_counter()
    with open(path, "wb") as f:
        f.write(raw)
    elapsed = time.perf_counter() - t
    os.remove(path)
    return elapsed


def threaded_qps(db, queries, threads, per_thread):
    barrier = threading.Barrier(threads + 1)

    def work(k):
        barrier.wait()
        for i in range(per_thread):
            db.search(queries[(k * per_thread + i) % len(queries)], K, include=["id", "score"])

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return threads * per_thread / (time.perf_counter() - t0)


def machine_scaling():
    """8-thread over 1-thread throughput of hashlib.sha256 on 1 MiB, which
    releases the GIL: how much parallelism the machine offers right now."""
    import hashlib

    data = b"x" * (1 << 20)

    def work(count):
        for _ in range(count):
            hashlib.sha256(data).digest()

    t = time.perf_counter()
    work(100)
    one = 100 / (time.perf_counter() - t)
    pool = [threading.Thread(target=work, args=(50,)) for _ in range(8)]
    t = time.perf_counter()
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    return 400 / (time.perf_counter() - t) / one


def bench_shape(n, d, workdir, rows_out):
    # Queries are held-out points of the same distribution.
    both = clustered(n + 200, d, SEED)
    data, queries = both[:n], both[n:]
    ids = [f"v{i}" for i in range(n)]
    ids_index = {x: i for i, x in enumerate(ids)}
    truth = exact_top_k(data, queries, K)
    shape = f"{n}x{d}"

    path = os.path.join(workdir, f"c{n}_{d}")
    db = mivo.Database.open(path, dimension=d, rerank=True)
    t = time.perf_counter()
    db.insert_batch(ids, data)
    db.flush()
    insert_s = time.perf_counter() - t
    base_s = seq_write_seconds(data, workdir)
    rows_out.append((shape, "insert_batch + flush", f"{n / insert_s:,.0f} vec/s",
                     f"seq write {n / base_s:,.0f} vec/s", f"{base_s / insert_s:.3f}"))

    # Exhaustive road: no graph yet.
    n1 = 200 if d <= 256 else 100
    one = timed(lambda: [db.search(queries[i % 200], K, include=["id", "score"]) for i in range(n1)]) / n1
    rows_out.append((shape, "search 1 thread (exhaustive)", f"{1 / one:,.0f} q/s", "-", "1.00"))
    qps8 = threaded_qps(db, queries, 8, max(20, n1 // 2))
    rows_out.append((shape, "search 8 threads (exhaustive)", f"{qps8:,.0f} q/s", f"1 thread {1 / one:,.0f} q/s",
                     f"{qps8 * one:.2f}"))
    # A collection small enough that each search scans on its calling
    # thread: the 8-thread figure then shows how far the released GIL lets
    # Python threads run side by side (above, each search already fans out
    # on the engine's worker pool, so more callers cannot add much).
    small_n = 5000
    small = mivo.Database.open(path + "_small", dimension=d, rerank=True)
    small.insert_batch(ids[:small_n], data[:small_n])
    ns = 400
    s1 = timed(lambda: [small.search(queries[i % 200], K, include=["id", "score"]) for i in range(ns)]) / ns
    s8 = threaded_qps(small, queries, 8, ns // 2)
    rows_out.append((shape, f"search 8 threads ({small_n} vectors)", f"{s8:,.0f} q/s",
                     f"1 thread {1 / s1:,.0f} q/s", f"{s8 * s1:.2f}"))
    small.close()

    batch = np.resize(queries, (1000, d))
    qt = timed(lambda: db.query(batch, n_results=K, include=["id", "score"]), repeats=1)
    rows_out.append((shape, "query() 1000 rows", f"{1000 / qt:,.0f} rows/s", f"1-thread search {1 / one:,.0f} q/s",
                     f"{(1000 / qt) * one:.2f}"))
    # The binding's own work per call (argument checks, the query copy, GIL
    # release, lock, result list) on an empty collection of the same
    # dimension, where the engine returns at once.
    empty = mivo.Database.open(path + "_empty", dimension=d)
    layer = timed(lambda: [empty.search(queries[i % 200], K) for i in range(2000)]) / 2000
    empty.close()
    single = timed(lambda: [db.search(queries[i % 200], K) for i in range(n1)]) / n1
    rows_out.append((shape, "python layer per search", f"{layer * 1e6:,.1f} us",
                     f"search {single * 1e6:,.1f} us", f"{layer / single:.3f}"))

    exhaustive = [db.search(q, K, _use_ann=False) for q in queries]
    rows_out.append((shape, "recall@10 exhaustive (rerank int8)", f"{recall(exhaustive, truth, ids_index):.4f}",
                     "exact NumPy", "-"))

    t = time.perf_counter()
    db.create_index()
    build_s = time.perf_counter() - t
    graph = [db.search(q, K, _use_ann=True) for q in queries]
    gq = timed(lambda: [db.search(queries[i % 200], K, _use_ann=True, include=["id", "score"]) for i in range(n1)])
    rows_out.append((shape, f"recall@10 graph (build {build_s:.1f} s)", f"{recall(graph, truth, ids_index):.4f}",
                     "exact NumPy", f"{n1 / gq:,.0f} q/s"))
    for L in (32, 64, 128, 256, 512):
        hits = [db.search(q, K, _use_ann=True, ann_search_list_size=L) for q in queries]
        lq = timed(lambda: [db.search(queries[i % 200], K, _use_ann=True, ann_search_list_size=L,
                                      include=["id", "score"]) for i in range(n1)], repeats=1)
        rows_out.append((shape, f"graph L={L}", f"{recall(hits, truth, ids_index):.4f}",
                         f"exhaustive {1 / one:,.0f} q/s", f"{(n1 / lq) * one:.2f}"))

    t = time.perf_counter()
    db.create_coarse_index()
    ivf_s = time.perf_counter() - t
    for nprobe in (8, 32):
        hits = [db.search(q, K, nprobe=nprobe) for q in queries]
        iq = timed(lambda: [db.search(queries[i % 200], K, nprobe=nprobe, include=["id", "score"])
                            for i in range(n1)], repeats=1)
        rows_out.append((shape, f"recall@10 IVF nprobe={nprobe} (build {ivf_s:.1f} s)",
                         f"{recall(hits, truth, ids_index):.4f}", f"exhaustive {1 / one:,.0f} q/s",
                         f"{(n1 / iq) * one:.2f}"))
    db.close()
    shutil.rmtree(path, ignore_errors=True)


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--full", action="store_true", help="100,000 x 768 and 1,000,000 x 128")
    parser.add_argument("--shapes", help="comma-separated N:D list, e.g. 5000:64,20000:128")
    args = parser.parse_args()
    if args.shapes:
        shapes = [tuple(int(x) for x in s.split(":")) for s in args.shapes.split(",")]
    elif args.full:
        shapes = [(100_000, 768), (1_000_000, 128)]
    else:
        shapes = [(20_000, 768), (100_000, 128)]

    portable = os.environ.get("MIVO_FORCE_PORTABLE", "") == "1"
    print(f"bench_python  cpu={cpu_name()}  cpus={os.cpu_count()}  kernels={'portable' if portable else 'dispatched'}"
          f"  python={sys.version.split()[0]}  numpy={np.__version__}  seed={SEED}  k={K}")
    print(f"module: {mivo.__file__}")
    rows = [("-", "sha256 8 threads / 1 thread (GIL released)", f"{machine_scaling():.2f}x",
             "the machine's parallelism now", "-")]
    with tempfile.TemporaryDirectory(prefix="mivo_bench_") as workdir:
        for n, d in shapes:
            bench_shape(n, d, workdir, rows)
    header = ("shape", "measure", "figure", "baseline", "ratio")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    for r in [header] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))


if __name__ == "__main__":
    main()
