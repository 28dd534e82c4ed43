/*
 * Builds the Python class for database handles and the two ways it is reached: `database_type`
 * fills the static type object once and `new_database` creates instances around an engine. The
 * method table maps each Python name to a `db_*` function, passed through `guarded_fastcall` or
 * `guarded_noargs` and registered with its calling convention and docstring. `len()` and `in` go
 * through the mapping and sequence slots. These use local wrappers that turn any escaping C++
 * exception into a Python error. Each instance holds a `shared_ptr<EngineCell>`, constructed in
 * place by `new_database` and destroyed by the dealloc slot, and direct construction from Python
 * is refused.
 */
#include "python/database.h"

#include <new>

#include "python/call_guard.h"
#include "python/database_methods.h"
#include "python/py_errors.h"

namespace mivo::python {

namespace {

// The class docstring; the method docstrings open with their text signature
// line, "--" and an empty line, which is where inspect.signature reads them.
constexpr const char kClassDoc[] =
    "Thread-safe handle to a Brindlevault database.\n"
    "\n"
    "All operations are safe to call from multiple Python threads simultaneously.\n"
    "Reads are concurrent; writes (insert/delete/index) are serialised by an internal\n"
    "`RwLock`.\n"
    "\n"
    "Open or create a database with :meth:`Database.open`.";

// `open` is registered with METH_STATIC, so its text signature has no `$self`. The instance
// methods below use `$self`, which inspect.signature drops from the parameters it reports.
constexpr const char kOpenDoc[] =
    "open(path, dimension=None, bits=4, seed=42, metric=\"ip\", rerank=False, fast_mode=True, "
    "rerank_precision=None, collection=None, wal_flush_threshold=None, normalize=False, "
    "quantizer_type=None, text_language=None, stopwords=None, split_on_punctuation=None)\n--\n\n"
    "Open (or create) a Brindlevault database at the given directory path.\n"
    "\n"
    "The directory is created when missing. Reopening an existing collection reads its\n"
    "dimension, bits, seed and metric from manifest.json when ``dimension`` is omitted.\n"
    "\n"
    "Args:\n"
    "    path: Directory of the collection (created with its parents when missing).\n"
    "    dimension: Vector dimension; required for a new collection.\n"
    "    bits: Bits per coordinate, 1 to 8 (2 to 8 when fast_mode=False). Default 4.\n"
    "    seed: Seed of the random rotation and projections. Default 42.\n"
    "    metric: \"ip\", \"cosine\" or \"l2\" (any letter case). Default \"ip\".\n"
    "    rerank: Keep a copy of the raw vectors and rescore candidates against it.\n"
    "    fast_mode: Codes without the residual sign sketch. Default True.\n"
    "    rerank_precision: Encoding of the raw-vector copy: \"int8\" (default with\n"
    "        rerank=True), \"residual_int4\", \"f16\", \"f32\", \"disabled\", or the\n"
    "        deprecated \"int4\".\n"
    "    collection: Optional sub-directory name under ``path``.\n"
    "    wal_flush_threshold: Buffered writes that trigger a flush (default 5000).\n"
    "    normalize: Store and search unit-length vectors.\n"
    "    quantizer_type: \"dense\", \"exact\" or \"srht\"; chosen by dimension when None.\n"
    "    text_language: Stemming language of the text index (default \"english\").\n"
    "    stopwords: Stop-word list of the text index; [] for none.\n"
    "    split_on_punctuation: Split document text at punctuation (default True).\n"
    "\n"
    "Returns:\n"
    "    A Database owning the open collection.\n"
    "\n"
    "Examples:\n"
    "    >>> db = Database.open(\"./data/docs\", dimension=768)\n"
    "    >>> db = Database.open(\"./data\", dimension=128, metric=\"cosine\", collection=\"images\")\n"
    "    >>> with Database.open(\"./data/docs\") as db:\n"
    "    ...     print(db.stats()[\"vector_count\"])";

constexpr const char kInsertDoc[] =
    "insert($self, id, vector, metadata=None, document=None)\n--\n\n"
    "Insert a single vector with optional metadata and document.";
// Like several docstrings below, this one holds only the signature line and its `--` separator, so
// the method gets a signature for inspect but no descriptive text.
constexpr const char kInsertBatchDoc[] =
    "insert_batch($self, ids, vectors, metadatas=None, documents=None, mode=\"insert\")\n--\n\n";
constexpr const char kUpsertDoc[] = "upsert($self, id, vector, metadata=None, document=None)\n--\n\n";
constexpr const char kUpdateDoc[] = "update($self, id, vector, metadata=None, document=None)\n--\n\n";
constexpr const char kDeleteDoc[] = "delete($self, id)\n--\n\n";
constexpr const char kDeleteBatchDoc[] =
    "delete_batch($self, ids=..., where_filter=None)\n--\n\n"
    "Delete multiple vectors in a single call.\n"
    "\n"
    "Ids that are not present are silently skipped. ``ids`` may be empty when\n"
    "``where_filter`` is given. The filter uses the syntax of :meth:`search` and deletes\n"
    "the matching vectors in addition to the listed ids; a vector both listed and\n"
    "matched is counted once.\n"
    "\n"
    "Returns:\n"
    "    The number of vectors found and deleted.\n"
    "\n"
    "Examples:\n"
    "    >>> db.delete_batch([\"a\", \"b\", \"c\"])\n"
    "    >>> db.delete_batch(where_filter={\"source\": \"crawl-2024\"})";
constexpr const char kCountDoc[] =
    "count($self, filter=None)\n--\n\n"
    "Count vectors matching an optional metadata filter.\n"
    "\n"
    "Without a filter the count costs O(1) and equals the \"vector_count\" of\n"
    ":meth:`stats`. With a filter every active vector is tested, O(n), and the\n"
    "matching ones are counted. The filter has the syntax of :meth:`search`.\n"
    "\n"
    "Example:\n"
    "    >>> db.count({\"lang\": {\"$in\": [\"en\", \"fr\"]}})";
constexpr const char kGetDoc[] = "get($self, id)\n--\n\n";
constexpr const char kGetManyDoc[] = "get_many($self, ids)\n--\n\n";
constexpr const char kListAllDoc[] = "list_all($self)\n--\n\n";
constexpr const char kSearchDoc[] =
    "search($self, query, top_k, filter=None, _use_ann=None, ann_search_list_size=None, include=None, "
    "rerank_factor=None, nprobe=None, hybrid=None)\n--\n\n"
    "Search for the nearest neighbours of a query vector.\n"
    "\n"
    "Args:\n"
    "    query: 1-D numpy array (float32 or float64) or list of numbers; every value finite.\n"
    "    top_k: Number of results wanted (> 0).\n"
    "    filter: Metadata filter, e.g. {\"lang\": \"en\", \"year\": {\"$gte\": 2020}}; operators\n"
    "        $eq $ne $gt $gte $lt $lte $in $nin $exists $contains, combined with $and / $or.\n"
    "    _use_ann: Force (True) or forbid (False) the graph index; None decides\n"
    "        automatically (graph built, >= 10,000 vectors, few vectors added since).\n"
    "    ann_search_list_size: Width of the graph search (default: the index's own).\n"
    "    include: Keys of each result: any of \"id\", \"score\", \"metadata\", \"document\"\n"
    "        (default all four).\n"
    "    rerank_factor: Candidate pool multiplier, 1 to 100, when the collection reranks.\n"
    "        Built-in factors by dimension d: the exhaustive scan uses 10 (d <= 384),\n"
    "        6 (d <= 1024) or 4 (above); the graph search uses 20, 8 or 4.\n"
    "    nprobe: Probe this many IVF lists (after :meth:`create_coarse_index`).\n"
    "    hybrid: {\"text\": str, \"weight\": 0.5, \"rrf_k\": 60.0, \"oversample\": 4}: fuse a\n"
    "        BM25 text ranking with the vector ranking by reciprocal rank.\n"
    "\n"
    "Returns:\n"
    "    A list of dicts, best first, with \"id\", \"score\", \"metadata\" and \"document\"\n"
    "    (the latter only when the vector has one). For l2 collections \"score\" is the\n"
    "    distance (smaller is better).";
constexpr const char kCreateCoarseIndexDoc[] =
    "create_coarse_index($self, n_clusters=256)\n--\n\n"
    "Build IVF coarse routing index for fast approximate search at large N.\n"
    "\n"
    "After calling this, pass ``nprobe=N`` to :meth:`search` to enable IVF routing.\n"
    "Only ``nprobe/n_clusters`` of the corpus is scored, reducing latency proportionally.\n"
    "\n"
    "Args:\n"
    "    n_clusters: Number of coarse centroids. Recommended 256 for N \xe2\x89\xa5 100k.";
constexpr const char kCreateIndexDoc[] =
    "create_index($self, max_degree=None, ef_construction=None, search_list_size=None, alpha=None, "
    "n_refinements=None)\n--\n\n";
constexpr const char kUpdateIndexDoc[] =
    "update_index($self, max_degree=None, ef_construction=None, search_list_size=None, alpha=None, "
    "n_refinements=None)\n--\n\n"
    "Incrementally extend an existing HNSW index with vectors inserted since the last\n"
    "``create_index()`` call. If no graph exists, behaves like ``create_index()``.\n"
    "\n"
    "Significantly faster than a full rebuild for small deltas (< ~10% of corpus).\n"
    "For large deltas, prefer ``create_index()`` to get the full quality build.";
constexpr const char kStatsDoc[] = "stats($self)\n--\n\n";
constexpr const char kFlushDoc[] = "flush($self)\n--\n\n";
constexpr const char kCheckpointDoc[] =
    "checkpoint($self)\n--\n\n"
    "Force a maintenance checkpoint: flush WAL and compact segments when\n"
    "compaction threshold is reached.";
constexpr const char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Flush pending data and release every file handle and memory map.\n"
    "\n"
    "Closing is deterministic and terminal: once close() returns, the store's files can\n"
    "be resized, replaced or deleted, and any further call on this object raises\n"
    "RuntimeError. Calling close() again is a no-op.";
constexpr const char kEnterDoc[] =
    "__enter__($self)\n--\n\n"
    "``with Database.open(...) as db:`` \xe2\x80\x94 closes the database on block exit.";
constexpr const char kExitDoc[] = "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n";
constexpr const char kUpdateMetadataDoc[] =
    "update_metadata($self, id, metadata=None, document=None)\n--\n\n"
    "Update metadata and/or document for an existing ID without re-uploading\n"
    "the vector.\n"
    "\n"
    "The quantised representation is left untouched. A missing id raises\n"
    "RuntimeError. None for ``metadata`` or ``document`` preserves the stored value,\n"
    "and so does an empty dict; any other dict replaces the stored metadata whole.\n"
    "\n"
    "Examples:\n"
    "    >>> db.update_metadata(\"doc-1\", {\"status\": \"reviewed\"})\n"
    "    >>> db.update_metadata(\"doc-1\", document=\"revised text\")";
constexpr const char kExplainDoc[] =
    "explain($self, query, text, top_k=10, weight=None, rrf_k=None, oversample=None, filter=None, "
    "_use_ann=None, ann_search_list_size=None, rerank_factor=None)\n--\n\n"
    "Explain a hybrid query: the fused ranking plus each retriever's own verdict.\n"
    "\n"
    "Args:\n"
    "    query: Query vector (1-D numpy array or list of numbers).\n"
    "    text: Query text for the BM25 leg (may be empty: vector ranking only).\n"
    "    top_k: Number of fused results (default 10).\n"
    "    weight: Weight of the text leg in [0.0, 1.0] (default 0.5).\n"
    "    rrf_k: Reciprocal-rank constant, >= 1.0 (default 60.0).\n"
    "    oversample: Each leg fetches top_k * oversample hits (default 4).\n"
    "    filter, _use_ann, ann_search_list_size, rerank_factor: as for :meth:`search`.\n"
    "\n"
    "Returns:\n"
    "    A list of dicts, best first, with \"id\", \"score\", \"fused_score\", \"dense_score\",\n"
    "    \"dense_rank\", \"sparse_score\", \"sparse_rank\", \"metadata\" and \"document\"; a leg\n"
    "    that did not return the vector gives None for its score and rank.";
constexpr const char kQueryDoc[] =
    "query($self, query_embeddings, n_results=10, where_filter=None, _use_ann=None, "
    "ann_search_list_size=None, rerank_factor=None, include=None, hybrid=None)\n--\n\n"
    "Search with multiple query vectors in one call.\n"
    "\n"
    "Args:\n"
    "    query_embeddings: 2-D numpy array (float32 or float64), one query per row.\n"
    "    n_results: Hits per query (>= 1, default 10).\n"
    "    where_filter: Metadata filter, as for :meth:`search`.\n"
    "    _use_ann, ann_search_list_size, rerank_factor: as for :meth:`search`.\n"
    "    include: Keys of each hit, as for :meth:`search`.\n"
    "    hybrid: {\"text\": str} (one text for every query) or {\"texts\": [str, ...]}\n"
    "        (one per row), with optional \"weight\", \"rrf_k\" and \"oversample\".\n"
    "\n"
    "Returns:\n"
    "    List of N result lists, one per row, each a list of hit dicts, best first.\n"
    "\n"
    "Example:\n"
    "    >>> results = db.query(np.random.rand(3, 128).astype(np.float32), n_results=5)";
constexpr const char kListIdsDoc[] =
    "list_ids($self, where_filter=None, limit=None, offset=0)\n--\n\n"
    "Return IDs with optional metadata filter and pagination.\n"
    "\n"
    "Args:\n"
    "    where_filter: Metadata filter, as for :meth:`search`.\n"
    "    limit: At most this many ids; None returns all matching ids.\n"
    "    offset: Matching ids to skip first (default 0).\n"
    "\n"
    "Returns:\n"
    "    The matching ids in storage order.\n"
    "\n"
    "Example:\n"
    "    >>> page = db.list_ids({\"lang\": \"en\"}, limit=100, offset=200)";
constexpr const char kListMetadataValuesDoc[] =
    "list_metadata_values($self, field)\n--\n\n"
    "Return a dict mapping every unique value of ``field`` across active vectors to the\n"
    "number of vectors holding it.\n"
    "\n"
    "Dotted paths (\"author.name\") are supported. Non-string values are stringified\n"
    "through their JSON representation (3 -> \"3\", True -> \"true\").\n"
    "\n"
    "Example:\n"
    "    >>> db.list_metadata_values(\"lang\")\n"
    "    {'en': 120, 'fr': 31}";

// The fastcall functions have a different C signature than PyCFunction. Casting first to `void
// (*)()` is the usual way to convert between function pointer types without cast-function-type
// warnings. At call time the interpreter reads the flags in the table and calls the pointer with
// its real signature.
#define MIVO_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_fastcall<f>))
// Same cast for METH_NOARGS functions, which the interpreter calls with the instance and a null
// second argument.
#define MIVO_NOARGS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_noargs<f>))
// With METH_FASTCALL | METH_KEYWORDS, positional arguments arrive as a C array with a count, and
// keyword names as a separate tuple whose values follow the positional ones in that array. Every
// entry that uses `kArgs` must therefore be a function of that shape.
constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

// The table ends with an all-null sentinel entry, which is how PyType_Ready finds its end, so new
// methods go above it. It is not const because `tp_methods` takes a non-const pointer. `open` adds
// METH_STATIC, so it is called on the class as `Database.open(...)` and gets no instance.
PyMethodDef kMethods[] = {
    {"open", MIVO_FASTCALL(db_open), kArgs | METH_STATIC, kOpenDoc},
    {"insert", MIVO_FASTCALL(db_insert), kArgs, kInsertDoc},
    {"insert_batch", MIVO_FASTCALL(db_insert_batch), kArgs, kInsertBatchDoc},
    {"upsert", MIVO_FASTCALL(db_upsert), kArgs, kUpsertDoc},
    {"update", MIVO_FASTCALL(db_update), kArgs, kUpdateDoc},
    {"delete", MIVO_FASTCALL(db_delete), kArgs, kDeleteDoc},
    {"delete_batch", MIVO_FASTCALL(db_delete_batch), kArgs, kDeleteBatchDoc},
    {"count", MIVO_FASTCALL(db_count), kArgs, kCountDoc},
    {"get", MIVO_FASTCALL(db_get), kArgs, kGetDoc},
    {"get_many", MIVO_FASTCALL(db_get_many), kArgs, kGetManyDoc},
    {"list_all", MIVO_NOARGS(db_list_all), METH_NOARGS, kListAllDoc},
    {"search", MIVO_FASTCALL(db_search), kArgs, kSearchDoc},
    {"create_coarse_index", MIVO_FASTCALL(db_create_coarse_index), kArgs, kCreateCoarseIndexDoc},
    {"create_index", MIVO_FASTCALL(db_create_index), kArgs, kCreateIndexDoc},
    {"update_index", MIVO_FASTCALL(db_update_index), kArgs, kUpdateIndexDoc},
    {"stats", MIVO_NOARGS(db_stats), METH_NOARGS, kStatsDoc},
    {"flush", MIVO_NOARGS(db_flush), METH_NOARGS, kFlushDoc},
    {"checkpoint", MIVO_NOARGS(db_checkpoint), METH_NOARGS, kCheckpointDoc},
    {"close", MIVO_NOARGS(db_close), METH_NOARGS, kCloseDoc},
    {"__enter__", MIVO_NOARGS(db_enter), METH_NOARGS, kEnterDoc},
    {"__exit__", MIVO_FASTCALL(db_exit), kArgs, kExitDoc},
    {"update_metadata", MIVO_FASTCALL(db_update_metadata), kArgs, kUpdateMetadataDoc},
    {"explain", MIVO_FASTCALL(db_explain), kArgs, kExplainDoc},
    {"query", MIVO_FASTCALL(db_query), kArgs, kQueryDoc},
    {"list_ids", MIVO_FASTCALL(db_list_ids), kArgs, kListIdsDoc},
    {"list_metadata_values", MIVO_FASTCALL(db_list_metadata_values), kArgs, kListMetadataValuesDoc},
    {nullptr, nullptr, 0, nullptr},
};

#undef MIVO_FASTCALL
#undef MIVO_NOARGS

// Every attempt to call `Database(...)` from Python ends here with a TypeError. The only instances
// are those made by `new_database`, which allocates through `tp_alloc` and never calls `tp_new`.
PyObject* database_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, msg::no_constructor().c_str());
  return nullptr;
}

// The object's memory comes raw from `tp_alloc`, and the `cell` member is constructed with
// placement new. So it must be destroyed by an explicit destructor call before `tp_free` releases
// the memory, or the `shared_ptr` reference would leak. Other holders of the same `EngineCell`
// keep it alive past this point.
void database_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  // Dropping the last reference drops the engine without its close steps:
  // buffers freed, files closed, maps unmapped; wal.log keeps the writes.
  obj->cell.~shared_ptr<EngineCell>();
  Py_TYPE(self)->tp_free(self);
}

// Length slot behind `len(db)`. The slot is called from C, so no C++ exception may leave it:
// `catch (...)` hands the exception to `raise_current_exception`, and -1 is the slot's error
// return, read together with the Python exception being set.
Py_ssize_t guarded_len(PyObject* self) noexcept {
  try {
    return db_len(self);
  } catch (...) {
    raise_current_exception();
    return -1;
  }
}

// Contains slot behind `id in db`. `db_contains` supplies the 1 or 0 result, and -1 signals an
// error in the same way as in `guarded_len`.
int guarded_contains(PyObject* self, PyObject* id) noexcept {
  try {
    return db_contains(self, id);
  } catch (...) {
    raise_current_exception();
    return -1;
  }
}

// Only the length slot is set. Subscript and item assignment stay null, so `db[x]` and `db[x] = y`
// raise TypeError.
PyMappingMethods kMapping = {guarded_len, nullptr, nullptr};
// Left zero-initialised here and given its `sq_contains` in `ready_type`, so that none of the
// fields before it need to be spelled out as nulls.
PySequenceMethods kSequence = {};

// A static type object must live as long as the interpreter, which this one does. It starts
// zeroed, and every field that is not set in `ready_type` keeps its zero, leaving PyType_Ready to
// inherit it from the base type.
PyTypeObject kDatabaseType = {};

// Runs once, through the static local in `database_type`. With `tp_base` and the object's type
// left null, PyType_Ready takes `object` as the base and sets the type's own type from it.
bool ready_type() {
  kSequence.sq_contains = guarded_contains;
  PyTypeObject& t = kDatabaseType;
  Py_SET_REFCNT(&t, 1);  // the header PyVarObject_HEAD_INIT(nullptr, 0) would give
  t.tp_name = "mivo.Database";
  t.tp_basicsize = sizeof(DatabaseObject);
  t.tp_itemsize = 0;
  t.tp_dealloc = database_dealloc;
  t.tp_as_mapping = &kMapping;
  t.tp_as_sequence = &kSequence;
  // Neither Py_TPFLAGS_BASETYPE nor Py_TPFLAGS_HAVE_GC is set, so the class cannot be subclassed
  // and its instances are not tracked by the cycle collector. That matches the instance holding
  // only a C++ pointer and no Python references.
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = kClassDoc;
  t.tp_methods = kMethods;
  t.tp_new = database_new;
  // PyType_Ready returns 0 on success and -1 with a Python exception set on failure, which becomes
  // `false` here.
  return PyType_Ready(&t) == 0;
}

}  // namespace

// A function-local static runs `ready_type` once, and its result is kept for every later call, so
// a failure is never retried. The first failing call returns with PyType_Ready's exception already
// set. Later calls have no exception pending, so they raise RuntimeError instead and still return
// null.
PyTypeObject* database_type() {
  static const bool ready = ready_type();
  if (!ready) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, msg::class_not_created().c_str());
    return nullptr;
  }
  return &kDatabaseType;
}

// Takes ownership of the engine and returns a new reference, or null with an exception set. The
// cell is built before allocation. If `tp_alloc` fails, the cell and the engine inside it are
// destroyed on return, with no Python object ever holding them.
PyObject* new_database(std::unique_ptr<Engine> engine) {
  PyTypeObject* type = database_type();
  if (type == nullptr) return nullptr;
  auto cell = std::make_shared<EngineCell>();
  cell->engine = std::move(engine);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // `tp_alloc` returns zeroed memory with no C++ object in it, so the `shared_ptr` is
  // placement-constructed here. This must happen before the object can reach `database_dealloc`,
  // which destroys that member. Moving `cell` in leaves the new object as its only owner.
  new (&reinterpret_cast<DatabaseObject*>(self)->cell) std::shared_ptr<EngineCell>(std::move(cell));
  return self;
}

}  // namespace mivo::python
