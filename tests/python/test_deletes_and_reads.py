"""delete, delete_batch, update_metadata and the reads: get, get_many, count,
list_all, list_ids with paging, list_metadata_values, len() and `in`."""

import pytest

V = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


@pytest.fixture
def filled(db):
    db.insert("a", V, {"color": "red", "n": 3}, "the quick brown fox")
    db.insert("b", V, {"color": "blue", "n": "3"})
    db.insert("c", V, {"color": "red", "tags": [1, 2], "flag": True})
    db.insert("bare", V)  # neither metadata nor document
    return db


def test_delete(filled):
    assert filled.delete("a") is True
    assert filled.delete("a") is False
    assert filled.delete("never") is False
    assert "a" not in filled and filled.get("a") is None and len(filled) == 3


@pytest.mark.parametrize(
    "kw, deleted, left",
    [
        ({}, 0, {"a", "b", "c", "bare"}),
        ({"ids": ["a", "b", "nope"]}, 2, {"c", "bare"}),
        ({"ids": ["a", "b"], "where_filter": {"color": "red"}}, 3, {"bare"}),  # a is counted once
        ({"where_filter": {}}, 3, {"bare"}),  # every vector that has metadata
        ({"ids": [], "where_filter": {"n": {"$gte": 3}}}, 1, {"b", "c", "bare"}),
        ({"ids": ("a", "a")}, 1, {"b", "c", "bare"}),
    ],
    ids=["nothing", "ids", "ids-and-filter", "empty-filter", "filter", "tuple-twice"],
)
def test_delete_batch(filled, kw, deleted, left):
    assert filled.delete_batch(**kw) == deleted
    assert set(filled.list_all()) == left


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"ids": None}, TypeError, "argument 'ids': 'NoneType' object cannot be converted to 'Sequence'"),
        ({"ids": "ab"}, TypeError, "argument 'ids': a str cannot be taken as a sequence of str"),
        ({"ids": ["a"], "where_filter": {"color": {"$near": 1}}}, ValueError,
         "unknown filter operator '$near' on field 'color'"),
        ({"ids": ["a"], "where_filter": ["x"]}, TypeError,
         "argument 'where_filter': 'list' object cannot be converted to 'dict'"),
        ({"ids": ["a"], "where_filter": {1: 2}}, TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_delete_batch_refusals_delete_nothing(filled, kw, error, message):
    with pytest.raises(error) as e:
        filled.delete_batch(**kw)
    assert str(e.value) == message
    assert len(filled) == 4


def test_update_metadata(filled):
    filled.update_metadata("a")
    filled.update_metadata("a", {})
    assert filled.get("a") == {"id": "a", "metadata": {"color": "red", "n": 3}, "document": "the quick brown fox"}
    filled.update_metadata("a", {"color": "green"})
    assert filled.get("a")["metadata"] == {"color": "green"}

    def text_hit(id):
        return [h for h in filled.explain(V, "fox", top_k=4) if h["id"] == id][0]["sparse_rank"]

    assert text_hit("a") == 1
    filled.update_metadata("a", document="")
    assert filled.get("a") == {"id": "a", "metadata": {"color": "green"}, "document": ""}
    assert text_hit("a") is None  # out of text search
    with pytest.raises(RuntimeError) as e:
        filled.update_metadata("zz", {"k": 1})
    assert str(e.value) == "ID 'zz' does not exist"
    with pytest.raises(TypeError, match="^argument 'metadata': 'str' object cannot be converted to 'dict'$"):
        filled.update_metadata("a", "x", 5)  # metadata is checked before document


def test_get_and_get_many(filled):
    assert filled.get("bare") == {"id": "bare", "metadata": {}}
    assert "document" not in filled.get("c")
    assert filled.get("missing") is None
    a = filled.get("a")
    assert filled.get_many(["a", "x", "a"]) == [a, None, a]
    assert filled.get_many([]) == []


def test_counts_agree(filled):
    assert filled.count() == filled.count({}) == len(filled) == filled.stats()["vector_count"] == 4
    assert filled.count({"color": "red"}) == 2
    # A filter an empty object satisfies also counts the vector without metadata.
    assert filled.count({"color": {"$ne": "red"}}) == 2
    with pytest.raises(ValueError, match="unknown filter operator"):
        filled.count({"color": {"$regex": "r"}})


def test_list_ids_and_paging(filled):
    everything = filled.list_all()
    assert everything == ["a", "b", "c", "bare"]
    assert filled.list_ids({}) == everything == filled.list_ids(limit=None)
    assert filled.list_ids(limit=0) == []
    assert filled.list_ids({"color": "red"}) == ["a", "c"]
    pages = [filled.list_ids(limit=3, offset=o) for o in (0, 3, 6)]
    assert sum(pages, []) == everything


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"offset": -1}, ValueError, "offset must be >= 0, got -1"),
        ({"limit": -1}, ValueError, "limit must be >= 0, got -1"),
        ({"limit": -1, "offset": -1}, ValueError, "offset must be >= 0, got -1"),
        ({"offset": None}, TypeError, "argument 'offset': 'NoneType' object cannot be interpreted as an integer"),
        ({"limit": "3"}, TypeError, "argument 'limit': 'str' object cannot be interpreted as an integer"),
        ({"limit": 2**63}, OverflowError, None),
        ({"where_filter": 3, "offset": -1}, TypeError,
         "argument 'where_filter': 'int' object cannot be converted to 'dict'"),
    ],
)
def test_list_ids_checks(filled, kw, error, message):
    with pytest.raises(error) as e:
        filled.list_ids(**kw)
    assert message is None or str(e.value) == message


def test_list_metadata_values(filled):
    assert filled.list_metadata_values("n") == {"3": 2}
    assert filled.list_metadata_values("flag") == {"true": 1}
    assert filled.list_metadata_values("tags") == {"[1,2]": 1}
    assert filled.list_metadata_values("nothing") == {}
    filled.insert("d", V, {"author": {"name": "ann"}})
    assert filled.list_metadata_values("author.name") == {"ann": 1}
