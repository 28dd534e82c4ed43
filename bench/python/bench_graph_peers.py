"""Benchmark of mivo's graph index beside the float HNSW graphs of hnswlib and
faiss-cpu, on the same data and queries in one run.

Per data set and per search width, one row per system: recall@10 against
exact float search, queries/s on one thread (one query per call), and the
bytes per vector the search holds in memory. mivo's rows also give the IVF
road at several nprobe on the same collection. A summary line per data set
names, for each system, the fastest setting with recall@10 >= 0.95, and the
ratios of mivo's queries/s and memory to each peer's.

mivo: default build (create_index()), 4-bit fast-mode codes (--bits 4,8 adds
a row set at 8 bits, "mivo graph b8"), raw vectors kept as f32 for the
rerank; the search width is ann_search_list_size, the rerank pool is the
built-in one. Its memory is the codes plus graph.bin plus the id
and graph-id files (the raw vectors are read from disk only for the few
candidates a query reranks, and are listed apart). hnswlib and faiss: M = 16,
ef_construction = 200, width = ef; their memory is the float vectors plus the
links, as their saved index holds them.

Data sets:
  clusters  100,000 x 128 unit vectors around 256 tight centres (1,000,000
            with --full), cosine.
  fashion   Fashion-MNIST, 60,000 x 784 training images as cosine vectors,
            queries from the test images; read from the Debian package
            dataset-fashion-mnist when it is installed, skipped otherwise.

The peers are a benchmark-only comparison: install them in a throwaway
environment (pip install hnswlib faiss-cpu) next to the mivo module; a peer
that is not importable is skipped.

--build-only times mivo's default build beside hnswlib's build of the same
data on every CPU (wall and CPU seconds, ratios) and runs no searches.

Usage: python3 bench/python/bench_graph_peers.py [--full] [--sets clusters,fashion] [--bits 4,8]
       [--build-only]
"""

import argparse
import gzip
import os
import shutil
import tempfile
import time

import numpy as np

import mivo

K = 10
NQ = 200
SEED = 20261212
FASHION_DIR = "/usr/share/datasets/fashion-mnist"


def unit(x):
    x = x.astype(np.float32)
    return x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-12)


def clusters_set(n, d=128, clusters=256, noise=0.25):
    rng = np.random.default_rng(SEED)
    centres = unit(rng.standard_normal((clusters, d)))
    pts = np.empty((n + NQ, d), np.float32)
    step = 100_000
    for s in range(0, n + NQ, step):
        m = min(step, n + NQ - s)
        x = centres[rng.integers(0, clusters, m)] + noise / np.sqrt(d) * rng.standard_normal((m, d))
        pts[s:s + m] = unit(x)
    return pts[:n], pts[n:]


def read_idx_images(path):
    with gzip.open(path, "rb") as f:
        raw = f.read()
    count, rows, cols = (int.from_bytes(raw[i:i + 4], "big") for i in (4, 8, 12))
    return np.frombuffer(raw, np.uint8, offset=16).reshape(count, rows * cols)


def fashion_set():
    train = os.path.join(FASHION_DIR, "train-images-idx3-ubyte.gz")
    test = os.path.join(FASHION_DIR, "t10k-images-idx3-ubyte.gz")
    if not (os.path.exists(train) and os.path.exists(test)):
        return None
    return unit(read_idx_images(train)), unit(read_idx_images(test)[:NQ])


def exact_top_k(data, queries, k):
    out = []
    for q in queries:
        s = data @ q
        top = np.argpartition(-s, k)[:k]
        out.append(top[np.argsort(-s[top])])
    return np.array(out)


def recall(found, truth):
    hit = sum(len(set(map(int, f)) & set(map(int, t))) for f, t in zip(found, truth))
    return hit / (len(truth) * K)


def qps(run, queries, repeats=2):
    best = 0.0
    for _ in range(repeats):
        t = time.perf_counter()
        for q in queries:
            run(q)
        best = max(best, len(queries) / (time.perf_counter() - t))
    return best


def file_bytes(path, names):
    return sum(os.path.getsize(os.path.join(path, x)) for x in names if os.path.exists(os.path.join(path, x)))


def mivo_graph_name(bits):
    return "mivo graph" if bits == 4 else f"mivo graph b{bits}"


def bench_mivo(data, queries, truth, workdir, rows, bits=4):
    """mivo's rows at `bits` per coordinate; the IVF rows at the default 4 bits only."""
    n, d = data.shape
    path = os.path.join(workdir, f"mivo{bits}")
    db = mivo.Database.open(path, dimension=d, bits=bits, metric="cosine", rerank=True, rerank_precision="f32")
    ids = [str(i) for i in range(n)]
    db.insert_batch(ids, data)
    db.flush()
    t = time.perf_counter()
    db.create_index()
    build_s = time.perf_counter() - t
    db.close()
    db = mivo.Database.open(path)
    st = db.stats()
    codes_per = (os.path.getsize(os.path.join(path, "live_codes.bin")) / max(st.get("vector_count", n), n))
    # The record files are allocated ahead; count the bytes of the records in use.
    stride = (d * bits + 7) // 8 + 9
    search_bytes = n * stride + file_bytes(path, ["graph.bin", "live_ids.bin", "graph_ids.json"])
    raw_bytes = n * d * 4
    mem = search_bytes / n
    print(f"  {mivo_graph_name(bits)} build {build_s:.1f} s; {mem:.0f} B/vector in memory (codes {stride} + graph "
          f"{file_bytes(path, ['graph.bin']) / n:.0f}), raw f32 on disk {raw_bytes / n:.0f} B/vector "
          f"(live_codes.bin {codes_per:.0f} B/vector allocated)", flush=True)
    # The width is max(L, the rerank pool: top_k x 20 up to d = 384, x 8 up
    # to 1024); a larger rerank factor widens both. With factor 1 the pool
    # is top_k + 1, so the width is L itself; the walk's whole pool is
    # reranked either way.
    settings = [(w, 1) for w in (16, 32, 48, 64, 96, 128, 192, 256, 384)]
    settings += [(16, None), (64, None), (256, None), (512, None), (64, 40)]
    for width, factor in settings:
        def run(q, width=width, factor=factor):
            return db.search(q, K, _use_ann=True, ann_search_list_size=width, rerank_factor=factor, include=["id"])
        found = [[int(h["id"]) for h in run(q)] for q in queries]
        name = f"L={width}" + (f" rf={factor}" if factor else "")
        rows.append((mivo_graph_name(bits), name, recall(found, truth), qps(run, queries), mem))
    db.close()
    if bits != 4:
        return
    db = mivo.Database.open(path)
    db.create_coarse_index()
    for nprobe in (1, 2, 4, 8, 16):
        def run(q, nprobe=nprobe):
            return db.search(q, K, nprobe=nprobe, include=["id"])
        found = [[int(h["id"]) for h in run(q)] for q in queries]
        rows.append(("mivo ivf", f"nprobe={nprobe}", recall(found, truth), qps(run, queries), mem))
    db.close()


def hnswlib_peer(data):
    import hnswlib

    n, d = data.shape
    index = hnswlib.Index(space="cosine", dim=d)
    index.init_index(max_elements=n, ef_construction=200, M=16, random_seed=1)
    index.add_items(data, np.arange(n))
    index.set_num_threads(1)
    return index, lambda path: index.save_index(path), index.set_ef, lambda q: index.knn_query(q, k=K)[0][0]


def faiss_peer(data):
    import faiss

    index = faiss.IndexHNSWFlat(data.shape[1], 16, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = 200
    index.add(data)
    faiss.omp_set_num_threads(1)

    def set_ef(ef):
        index.hnsw.efSearch = ef

    return index, lambda path: faiss.write_index(index, path), set_ef, lambda q: index.search(q[None, :], K)[1][0]


def bench_peer(system, make, data, queries, truth, workdir, rows):
    """Builds a peer's index (M 16, ef_construction 200), then one row per ef."""
    t = time.perf_counter()
    try:
        index, save, set_ef, search = make(data)
    except ImportError:
        print(f"  {system} not importable: skipped")
        return
    build_s = time.perf_counter() - t
    path = os.path.join(workdir, "peer.bin")
    save(path)
    mem = os.path.getsize(path) / len(data)
    os.remove(path)
    print(f"  {system} build {build_s:.1f} s; {mem:.0f} B/vector", flush=True)
    for ef in (16, 24, 32, 48, 64, 96, 128, 192, 256):
        set_ef(max(ef, K))
        found = [search(q) for q in queries]
        rows.append((system, f"ef={ef}", recall(found, truth), qps(search, queries), mem))
    del index


def build_only(name, data, workdir):
    """Times mivo's create_index() (default parameters, the same collection
    as the search rows) beside hnswlib's build of the same data (M 16,
    ef_construction 200), both on every CPU, in the same run."""
    n, d = data.shape
    threads = os.cpu_count()
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"\n== {name}: {n} x {d}, cosine, build only, {threads} threads, load average {load}", flush=True)
    path = os.path.join(workdir, "mivo")
    db = mivo.Database.open(path, dimension=d, metric="cosine", rerank=True, rerank_precision="f32")
    db.insert_batch([str(i) for i in range(n)], data)
    db.flush()
    t = time.perf_counter()
    c = time.process_time()
    db.create_index()
    mivo_s, mivo_cpu = time.perf_counter() - t, time.process_time() - c
    db.close()
    print(f"  mivo create_index(): {mivo_s:.1f} s, {mivo_cpu:.1f} CPU s", flush=True)
    try:
        import hnswlib
    except ImportError:
        print("  hnswlib not importable: no baseline")
        return
    index = hnswlib.Index(space="cosine", dim=d)
    index.init_index(max_elements=n, ef_construction=200, M=16, random_seed=1)
    index.set_num_threads(threads)
    t = time.perf_counter()
    c = time.process_time()
    index.add_items(data, np.arange(n))
    peer_s, peer_cpu = time.perf_counter() - t, time.process_time() - c
    print(f"  hnswlib build (M 16, ef_construction 200): {peer_s:.1f} s, {peer_cpu:.1f} CPU s", flush=True)
    print(f"  mivo / hnswlib: {mivo_s / peer_s:.2f}x wall, {mivo_cpu / peer_cpu:.2f}x CPU; load average after "
          + " ".join(f"{x:.1f}" for x in os.getloadavg()), flush=True)


def fastest_at(rows, system, target=0.95):
    ok = [r for r in rows if r[0] == system and r[2] >= target]
    return max(ok, key=lambda r: r[3]) if ok else None


def run_set(name, data, queries, workdir, bits_list=(4,)):
    n, d = data.shape
    print(f"\n== {name}: {n} x {d}, cosine, {len(queries)} queries, top {K}, one query per call, one thread", flush=True)
    truth = exact_top_k(data, queries, K)
    rows = []
    for bits in bits_list:
        bench_mivo(data, queries, truth, workdir, rows, bits)
    bench_peer("hnswlib", hnswlib_peer, data, queries, truth, workdir, rows)
    bench_peer("faiss hnsw", faiss_peer, data, queries, truth, workdir, rows)
    print(f"{'system':<12} {'setting':<13} {'recall@10':>9} {'queries/s':>10} {'B/vector':>9}")
    for r in rows:
        print(f"{r[0]:<12} {r[1]:<13} {r[2]:>9.3f} {r[3]:>10.0f} {r[4]:>9.0f}")
    graphs = [mivo_graph_name(b) for b in bits_list]
    best = {s: fastest_at(rows, s) for s in graphs + ["mivo ivf", "hnswlib", "faiss hnsw"]}
    for s, r in best.items():
        print(f"at recall >= 0.95: {s:<12} " + (f"{r[1]} {r[3]:.0f} q/s, {r[4]:.0f} B/vector" if r else "not reached"))
    for g in graphs:
        m = best[g]
        for peer in ("hnswlib", "faiss hnsw"):
            p = best[peer]
            if m and p:
                print(f"{g} / {peer}: queries/s ratio {m[3] / p[3]:.2f}, memory ratio {m[4] / p[4]:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="1,000,000 clustered vectors instead of 100,000")
    ap.add_argument("--sets", default="clusters,fashion")
    ap.add_argument("--bits", default="4", help="mivo's bits per coordinate, one row set each (e.g. 4,8)")
    ap.add_argument("--build-only", action="store_true",
                    help="time mivo's default graph build beside hnswlib's, no search rows")
    args = ap.parse_args()
    print(f"mivo {mivo.__file__}")
    workdir = tempfile.mkdtemp(prefix="mivo-peers-")
    try:
        for name in args.sets.split(","):
            if name == "clusters":
                data, queries = clusters_set(1_000_000 if args.full else 100_000)
            elif name == "fashion":
                got = fashion_set()
                if got is None:
                    print(f"\n== fashion: {FASHION_DIR} not found (Debian package dataset-fashion-mnist): skipped")
                    continue
                data, queries = got
            else:
                raise SystemExit(f"unknown set {name}")
            sub = os.path.join(workdir, name)
            os.makedirs(sub)
            if args.build_only:
                build_only(name, data, sub)
            else:
                run_set(name, data, queries, sub, [int(b) for b in args.bits.split(",")])
            shutil.rmtree(sub, ignore_errors=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
