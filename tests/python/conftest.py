"""Shared fixtures: a fresh collection directory per test and small seeded data."""

import numpy as np
import pytest

import mivo


@pytest.fixture
def open_db(tmp_path):
    """Opens collections under the test's own directory; closes what is left open."""
    opened = []

    def _open(name="c", **kw):
        db = mivo.Database.open(str(tmp_path / name), **kw)
        opened.append(db)
        return db

    yield _open
    for db in opened:
        try:
            db.close()
        except RuntimeError:
            pass  # poisoned on purpose by the test


@pytest.fixture
def db(open_db):
    """An empty 8-dimensional ip collection."""
    return open_db(dimension=8)


def rows(n, d, seed=0):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32)
