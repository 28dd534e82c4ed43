"""Exhaustive 4-bit search of mivo against a 4-bit fast-scan index of FAISS,
side by side in one run. Benchmark only: FAISS (faiss-cpu) is imported from
the environment this script runs in and is never a dependency of mivo.

Both sides: 4 bits per coordinate (mivo fast mode, b = 4; FAISS
IndexPQFastScan(d, d, 4), one coordinate per sub-quantizer), inner product,
top 10, no reranking, one query per call, query preparation included.

Rows per shape and kernel level:
  1 thread    the process pinned to one CPU (mivo's worker pool then has one
              thread, FAISS runs one OpenMP thread);
  8 threads   eight CPUs, one query per call on both sides.
Each row runs `--rounds` rounds; a round times mivo and FAISS back to back
over the same queries, and the row prints the median queries/s of each and
the median of the per-round ratios (mivo / FAISS). recall@10 of both against
exact inner-product search is printed beside them.

Levels: "default" is the best level the processor offers; "avx2" sets
MIVO_KERNEL_LEVEL=avx2 for mivo. FAISS runs at its AVX2 level in every row
(--faiss-level avx2, through faiss.SIMDConfig when the wheel dispatches at
run time); --faiss-level default leaves it at the level it picks.

Shapes: fmnist (Fashion-MNIST 60000 x 784 from the Debian package
dataset-fashion-mnist, queries from its test set; a synthetic stand-in of
the same shape when the files are missing), 1m128 (1,000,000 x 128 Gaussian)
and 200k768 (200,000 x 768 Gaussian).

Usage: python bench/python/bench_fastscan.py [--shapes fmnist,1m128,200k768]
         [--levels default,avx2] [--threads 1,8] [--rounds 9] [--queries 200]
"""

import argparse
import gzip
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

K = 10
SEED = 20261212
FMNIST = "/usr/share/datasets/fashion-mnist"


def idx_images(path):
    with gzip.open(path, "rb") as f:
        raw = f.read()
    count = int.from_bytes(raw[4:8], "big")
    rows = int.from_bytes(raw[8:12], "big")
    cols = int.from_bytes(raw[12:16], "big")
    return np.frombuffer(raw, np.uint8, offset=16).reshape(count, rows * cols).astype(np.float32)


def shape_data(name, queries):
    """(data, queries, description)"""
    rng = np.random.default_rng(SEED)
    if name == "fmnist":
        train = os.path.join(FMNIST, "train-images-idx3-ubyte.gz")
        test = os.path.join(FMNIST, "t10k-images-idx3-ubyte.gz")
        if os.path.exists(train) and os.path.exists(test):
            return idx_images(train), idx_images(test)[:queries], "Fashion-MNIST 60000 x 784"
        # Smooth non-negative image-like rows.
        base = rng.random((64, 784), dtype=np.float32) * 255
        data = base[rng.integers(0, 64, 60000)] * rng.random((60000, 1), dtype=np.float32)
        q = base[rng.integers(0, 64, queries)] * rng.random((queries, 1), dtype=np.float32)
        return data, q, "synthetic stand-in 60000 x 784 (dataset-fashion-mnist missing)"
    n, d = {"1m128": (1_000_000, 128), "200k768": (200_000, 768)}[name]
    data = rng.standard_normal((n, d), dtype=np.float32)
    q = rng.standard_normal((queries, d), dtype=np.float32)
    return data, q, f"Gaussian {n} x {d}"


def exact_top(data, queries):
    out = []
    for q in queries:
        s = data @ q
        top = np.argpartition(-s, K)[:K]
        out.append(set(top[np.argsort(-s[top])].tolist()))
    return out


def build(name, workdir, queries):
    """Writes the mivo collection, the FAISS index, the queries and the exact
    answers to workdir (once per shape)."""
    import faiss
    import mivo

    data, q, desc = shape_data(name, queries)
    n, d = data.shape
    path = os.path.join(workdir, "mivo")
    t0 = time.perf_counter()
    db = mivo.Database.open(path, dimension=d, bits=4, fast_mode=True, metric="ip", rerank=False)
    step = 100_000
    for s in range(0, n, step):
        e = min(n, s + step)
        db.insert_batch([str(i) for i in range(s, e)], data[s:e])
    db.flush()
    db.close()
    t_mivo = time.perf_counter() - t0
    t0 = time.perf_counter()
    index = faiss.IndexPQFastScan(d, d, 4, faiss.METRIC_INNER_PRODUCT)
    index.train(data[: min(n, 100_000)])
    index.add(data)
    faiss.write_index(index, os.path.join(workdir, "faiss.index"))
    t_faiss = time.perf_counter() - t0
    np.save(os.path.join(workdir, "queries.npy"), q)
    truth = exact_top(data, q)
    with open(os.path.join(workdir, "meta.json"), "w") as f:
        json.dump({"desc": desc, "n": n, "d": d, "truth": [sorted(t) for t in truth],
                   "build_mivo_s": t_mivo, "build_faiss_s": t_faiss}, f)


def faiss_level(name):
    """Sets FAISS's SIMD level ("default" leaves it) and returns its name."""
    import faiss

    config = getattr(faiss, "SIMDConfig", None)
    if config is None:
        return "fixed"
    if name != "default":
        config.set_level(getattr(faiss, "SIMDLevel_" + name.upper()))
    return config.get_level_name()


def measure(workdir, threads, rounds, level):
    """Runs in a child process whose CPU set and kernel level are already set."""
    import faiss
    import mivo

    faiss.omp_set_num_threads(threads)
    faiss_level(level)
    with open(os.path.join(workdir, "meta.json")) as f:
        meta = json.load(f)
    q = np.load(os.path.join(workdir, "queries.npy"))
    db = mivo.Database.open(os.path.join(workdir, "mivo"))
    index = faiss.read_index(os.path.join(workdir, "faiss.index"))
    truth = [set(t) for t in meta["truth"]]

    def run_mivo():
        return [db.search(x, K, _use_ann=False, include=["id"]) for x in q]

    def run_faiss():
        return [index.search(q[i:i + 1], K)[1][0] for i in range(len(q))]

    hits_m = run_mivo()
    hits_f = run_faiss()
    rec_m = sum(len(truth[i] & {int(h["id"]) for h in hits_m[i]}) for i in range(len(q))) / (K * len(q))
    rec_f = sum(len(truth[i] & set(hits_f[i].tolist())) for i in range(len(q))) / (K * len(q))
    qm, qf, ratios = [], [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        run_mivo()
        m = len(q) / (time.perf_counter() - t0)
        t0 = time.perf_counter()
        run_faiss()
        f = len(q) / (time.perf_counter() - t0)
        qm.append(m)
        qf.append(f)
        ratios.append(m / f)
    db.close()
    return {"mivo": statistics.median(qm), "faiss": statistics.median(qf),
            "ratio": statistics.median(ratios), "recall_mivo": rec_m, "recall_faiss": rec_f}


def child_main(args):
    cpus = [int(c) for c in args.cpus.split(",")]
    os.sched_setaffinity(0, cpus)
    print(json.dumps(measure(args.workdir, len(cpus), args.rounds, args.faiss_level)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shapes", default="fmnist,1m128,200k768")
    ap.add_argument("--levels", default="default,avx2")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--workdir", default="")
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--cpus", default="")
    ap.add_argument("--faiss-level", default="avx2", choices=["avx2", "avx512", "default"])
    args = ap.parse_args()
    if args.child:
        child_main(args)
        return
    import faiss
    import mivo  # noqa: F401  (fails early when the module is missing)

    root = args.workdir or tempfile.mkdtemp(prefix="mivo_fastscan_")
    available = sorted(os.sched_getaffinity(0))
    print(f"faiss {faiss.__version__} at {faiss_level(args.faiss_level)}  cpus {len(available)}  "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'shape':<46} {'level':<8} {'thr':>3} {'mivo q/s':>10} {'faiss q/s':>10} {'ratio':>7} "
          f"{'recall mivo':>11} {'faiss':>6}")
    try:
        for shape in args.shapes.split(","):
            workdir = os.path.join(root, shape)
            if not os.path.exists(os.path.join(workdir, "meta.json")):
                os.makedirs(workdir, exist_ok=True)
                build(shape, workdir, args.queries)
            with open(os.path.join(workdir, "meta.json")) as f:
                desc = json.load(f)["desc"]
            for level in args.levels.split(","):
                for threads in (int(t) for t in args.threads.split(",")):
                    # The last CPUs of the set: the first ones take the
                    # machine's interrupts and other processes more often.
                    cpus = available[-threads:]
                    env = dict(os.environ)
                    env.pop("MIVO_KERNEL_LEVEL", None)
                    # NumPy's BLAS threads would spin beside the measured ones.
                    env["OPENBLAS_NUM_THREADS"] = "1"
                    env["OMP_NUM_THREADS"] = str(threads)
                    if level != "default":
                        env["MIVO_KERNEL_LEVEL"] = level
                    run = subprocess.run(
                        [sys.executable, __file__, "--child", "--workdir", workdir,
                         "--rounds", str(args.rounds), "--cpus", ",".join(map(str, cpus)),
                         "--faiss-level", args.faiss_level],
                        env=env, capture_output=True, text=True)
                    if run.returncode != 0:
                        sys.exit(f"{desc} {level} {threads}: the measuring process failed:\n{run.stderr}")
                    r = json.loads(run.stdout.strip().splitlines()[-1])
                    print(f"{desc:<46} {level:<8} {threads:>3} {r['mivo']:>10.1f} {r['faiss']:>10.1f} "
                          f"{r['ratio']:>6.2f}x {r['recall_mivo']:>11.3f} {r['recall_faiss']:>6.3f}",
                          flush=True)
    finally:
        if not args.workdir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
