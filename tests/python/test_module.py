"""The module and the class as Python sees them: import, identity, the method
table, the docstrings that introspection reads, and what cannot be done."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import mivo
from mivo import Database

METHODS = [
    "open", "insert", "insert_batch", "upsert", "update", "delete", "delete_batch", "count", "get",
    "get_many", "list_all", "search", "create_coarse_index", "create_index", "update_index", "stats",
    "flush", "checkpoint", "close", "__enter__", "__exit__", "update_metadata", "explain", "query",
    "list_ids", "list_metadata_values",
]


def test_module_attributes():
    assert mivo.__doc__ == ""
    assert mivo.__all__ == ["Database", "Brindlevault"]
    assert mivo.Database is mivo.Brindlevault
    assert Database.__name__ == "Database"
    assert Database.__bases__ == (object,)
    assert not [name for name in dir(mivo) if "anic" in name]  # the panic class stays off the module


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("mivo")
    import mivo as again

    assert again is first
    assert again.Database is Database


def test_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        Database()


def test_class_docstring():
    assert Database.__doc__.split("\n") == [
        "Thread-safe handle to a Brindlevault database.",
        "",
        "All operations are safe to call from multiple Python threads simultaneously.",
        "Reads are concurrent; writes (insert/delete/index) are serialised by an internal",
        "`RwLock`.",
        "",
        "Open or create a database with :meth:`Database.open`.",
    ]


def test_method_table():
    for name in METHODS:
        assert type(Database.__dict__[name]).__name__ in ("method_descriptor", "staticmethod"), name
    assert isinstance(Database.__dict__["open"], staticmethod)
    assert hasattr(Database, "__len__") and hasattr(Database, "__contains__")


@pytest.mark.parametrize(
    "method, signature",
    [
        ("open", "(path, dimension=None, bits=4, seed=42, metric='ip', rerank=False, fast_mode=True, "
                 "rerank_precision=None, collection=None, wal_flush_threshold=None, normalize=False, "
                 "quantizer_type=None, text_language=None, stopwords=None, split_on_punctuation=None)"),
        ("close", "(self, /)"),
        ("insert", "(self, /, id, vector, metadata=None, document=None)"),
        ("insert_batch", "(self, /, ids, vectors, metadatas=None, documents=None, mode='insert')"),
        ("search", "(self, /, query, top_k, filter=None, _use_ann=None, ann_search_list_size=None, "
                   "include=None, rerank_factor=None, nprobe=None, hybrid=None)"),
        ("query", "(self, /, query_embeddings, n_results=10, where_filter=None, _use_ann=None, "
                  "ann_search_list_size=None, rerank_factor=None, include=None, hybrid=None)"),
        ("__exit__", "(self, /, exc_type=None, exc_value=None, traceback=None)"),
        ("list_ids", "(self, /, where_filter=None, limit=None, offset=0)"),
    ],
)
def test_signatures(method, signature):
    assert str(inspect.signature(getattr(Database, method))) == signature


def test_index_docstrings_byte_for_byte():
    assert Database.create_index.__text_signature__ == (
        "($self, max_degree=None, ef_construction=None, search_list_size=None, alpha=None, n_refinements=None)")
    assert Database.update_index.__doc__ == (
        "Incrementally extend an existing HNSW index with vectors inserted since the last\n"
        "``create_index()`` call. If no graph exists, behaves like ``create_index()``.\n\n"
        "Significantly faster than a full rebuild for small deltas (< ~10% of corpus).\n"
        "For large deltas, prefer ``create_index()`` to get the full quality build.")
    assert Database.create_coarse_index.__doc__ == (
        "Build IVF coarse routing index for fast approximate search at large N.\n\n"
        "After calling this, pass ``nprobe=N`` to :meth:`search` to enable IVF routing.\n"
        "Only ``nprobe/n_clusters`` of the corpus is scored, reducing latency proportionally.\n\n"
        "Args:\n    n_clusters: Number of coarse centroids. Recommended 256 for N \u2265 100k.")
    assert Database.checkpoint.__doc__ == (
        "Force a maintenance checkpoint: flush WAL and compact segments when\ncompaction threshold is reached.")
    assert Database.open.__doc__.startswith("Open (or create) a Brindlevault database at the given directory path.")


@pytest.mark.parametrize(
    "method, opening, facts",
    [
        ("insert", "Insert a single vector with optional metadata and document.", []),
        ("delete_batch", "Delete multiple vectors in a single call.", []),
        ("count", "Count vectors matching an optional metadata filter.", ['"vector_count"', "O(1)", "O(n)"]),
        ("list_ids", "Return IDs with optional metadata filter and pagination.", []),
        ("search", "Search for the nearest neighbours of a query vector.",
         # The built-in rerank factors of both search paths.
         ["exhaustive scan uses 10 (d <= 384),\n        6 (d <= 1024) or 4", "graph search uses 20, 8 or 4"]),
        ("explain", "Explain a hybrid query: the fused ranking plus each retriever's own verdict.", []),
        ("query", "Search with multiple query vectors in one call.", ["List of N result lists", "n_results=5"]),
        ("update_metadata", "Update metadata and/or document for an existing ID without re-uploading",
         ["and so does an empty dict"]),
        ("close", "Flush pending data and release every file handle and memory map.", []),
        ("__enter__", "``with Database.open(...) as db:`` \u2014 closes the database on block exit.", []),
        *[(name, None, []) for name in ("insert_batch", "upsert", "update", "delete", "get", "get_many",
                                        "list_all", "create_index", "stats", "flush", "__exit__")],
    ],
)
def test_docstrings(method, opening, facts):
    doc = getattr(Database, method).__doc__
    if opening is None:
        assert doc is None  # the stored text is the signature line alone
        return
    assert doc.startswith(opening)
    for fact in facts:
        assert fact in doc


@pytest.mark.parametrize(
    "call, message",
    [
        ("db.insert('a')", "Database.insert() missing 1 required positional argument: 'vector'"),
        ("db.insert()", "Database.insert() missing 2 required positional arguments: 'id' and 'vector'"),
        ("db.insert('a', [0.0], None, None, 5)",
         "Database.insert() takes from 2 to 4 positional arguments but 5 were given"),
        ("db.get(idx='a')", "Database.get() got an unexpected keyword argument 'idx'"),
        ("db.get('a', id='a')", "Database.get() got multiple values for argument 'id'"),
        ("db.get(5)", "argument 'id': 'int' object cannot be converted to 'str'"),
        ("db.get_many('ab')", "argument 'ids': a str cannot be taken as a sequence of str"),
        ("db.get_many([1])", "argument 'ids': 'int' object cannot be converted to 'str'"),
        ("db.count([])", "argument 'filter': 'list' object cannot be converted to 'dict'"),
        ("5 in db", "argument 'id': 'int' object cannot be converted to 'str'"),
    ],
)
def test_argument_errors(db, call, message):
    with pytest.raises(TypeError) as e:
        eval(call, {"db": db})
    assert str(e.value) == message


def test_argument_error_keeps_its_cause(db):
    with pytest.raises(TypeError) as e:
        db.create_index(max_degree=1.5)
    assert str(e.value) == "argument 'max_degree': 'float' object cannot be interpreted as an integer"
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(OverflowError):  # not wrapped
        db.create_index(max_degree=-1)


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import sys, warnings
        warnings.simplefilter("ignore")
        import mivo
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("SKIP")
            raise SystemExit
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import mivo")
        except Exception as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    if out.strip() == "SKIP":
        pytest.skip("this interpreter has no _xxsubinterpreters module")
    assert "ImportError" in out and "sub-interpreters" in out
