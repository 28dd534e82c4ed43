"""mivo in a dozen lines: open a collection under ./data, insert, search."""

import numpy as np

import mivo

rng = np.random.default_rng(7)
vectors = rng.standard_normal((1000, 64)).astype(np.float32)
ids = [f"doc-{i}" for i in range(len(vectors))]
topics = ["sports", "science", "travel", "cooking"]

with mivo.Database.open("./data/quickstart", dimension=64, metric="cosine", rerank=True) as db:
    db.insert_batch(ids, vectors, [{"topic": topics[i % 4]} for i in range(len(ids))], mode="upsert")
    db.upsert("hello", vectors[42] + 0.01, {"topic": "greeting"}, "hello world")
    print(f"{len(db)} vectors stored")
    for hit in db.search(vectors[42], top_k=3):
        print(f"  {hit['id']:>8}  score={hit['score']:.4f}  metadata={hit['metadata']}")
    print("filtered to travel:")
    for hit in db.search(vectors[42], top_k=3, filter={"topic": "travel"}, include=["id", "score"]):
        print(f"  {hit['id']:>8}  score={hit['score']:.4f}")
