"""mivo_server in five minutes, with the Python standard library only.

Against a running server (scripts/run ends with one on 127.0.0.1:8080) and the
development key: create a collection, add 3,000 generated vectors with
metadata, query with and without a filter, build the graph index as a job and
wait for it, query again, and print the collection's lines of /metrics.

    python3 examples/http_quickstart.py      # MIVO_URL and MIVO_API_KEY override the defaults

The server is found at MIVO_URL when it is set, else at the address the server
itself reads, MV_SERVER_ADDR (host:port), else at http://127.0.0.1:8080.
"""

import json
import os
import random
import sys
import time
import urllib.error
import urllib.request


def server_url():
    """MIVO_URL is a URL; MV_SERVER_ADDR, shared with the server, is host:port."""
    if os.environ.get("MIVO_URL"):
        return os.environ["MIVO_URL"]
    if os.environ.get("MV_SERVER_ADDR"):
        return "http://" + os.environ["MV_SERVER_ADDR"]
    return "http://127.0.0.1:8080"


URL = server_url()
KEY = os.environ.get("MIVO_API_KEY", "mivodev")
DB = f"{URL}/v1/tenants/dev/databases/demo"
NAME = "quickstart"
DIM = 64


def call(method, url, body=None):
    """The JSON answer of one request; an error answer stops the example with its text."""
    req = urllib.request.Request(url, method=method, data=None if body is None else json.dumps(body).encode(),
                                 headers={"Authorization": f"ApiKey {KEY}", "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            text = r.read().decode()
            return json.loads(text) if r.headers.get("Content-Type") == "application/json" else text
    except urllib.error.HTTPError as e:
        sys.exit(f"{method} {url} -> {e.code} {e.read().decode()}")


def show(title, answer):
    print(title)
    hits = answer["results"][0]  # one result per query vector
    for i, score, meta in zip(hits["ids"], hits["scores"], hits["metadatas"]):
        print(f"  {i:>8}  score={score:.4f}  metadata={meta}")


def main():
    rng = random.Random(7)
    colors = ["red", "green", "blue"]

    # A fresh collection: drop one left by an earlier run.
    listed = call("GET", f"{DB}/collections")
    if any(c["name"] == NAME for c in listed["collections"]):
        call("DELETE", f"{DB}/collections/{NAME}")
    call("POST", f"{DB}/collections", {"name": NAME, "dimension": DIM, "bits": 4, "metric": "cosine"})

    vectors = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(3000)]
    for start in range(0, len(vectors), 500):
        rows = range(start, start + 500)
        call("POST", f"{DB}/collections/{NAME}/add", {
            "ids": [f"doc-{i}" for i in rows],
            "embeddings": [vectors[i] for i in rows],
            "metadatas": [{"color": colors[i % 3], "n": i} for i in rows],
        })
    print(f"added {len(vectors)} vectors")

    query = {"query_embeddings": [vectors[42]], "top_k": 3, "include": ["ids", "scores", "metadatas"]}
    show("nearest to doc-42:", call("POST", f"{DB}/collections/{NAME}/query", query))
    show("nearest to doc-42 among the red ones:",
         call("POST", f"{DB}/collections/{NAME}/query", dict(query, filter={"color": "red"})))

    job = call("POST", f"{DB}/collections/{NAME}/index", {})
    while job["status"] not in ("succeeded", "failed", "canceled"):
        time.sleep(0.2)
        job = call("GET", f"{URL}/v1/jobs/{job['job_id']}")["job"]
    print(f"index build {job['job_id']}: {job['status']}")
    if job["status"] != "succeeded":
        sys.exit(f"the index build ended {job['status']}: {job.get('error')}")
    show("nearest to doc-42 through the graph index:", call("POST", f"{DB}/collections/{NAME}/query", query))

    # The collection gauges are refreshed at most every 10 seconds.
    label = f'collection="{NAME}"'
    deadline = time.time() + 12
    while True:
        lines = [l for l in call("GET", f"{URL}/metrics").splitlines() if label in l and "tenant=\"dev\"" in l]
        if any(l.startswith("mivo_index_nodes") and not l.endswith(" 0") for l in lines) or time.time() > deadline:
            break
        time.sleep(1)
    print("/metrics of the collection:")
    for line in lines:
        print(f"  {line}")


if __name__ == "__main__":
    main()
