// The methods of `Database`, grouped by the source file that implements them.
// database.cc puts them into the method table behind the call guard.
//
// Every method follows one pattern: bind and convert the arguments with the
// GIL held; release the GIL; take the guard; run the engine operation; drop
// the guard; take the GIL back; build the result or raise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mivo::python {

using Args = PyObject* const*;

// open_methods.cc
PyObject* db_open(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_stats(PyObject* self, PyObject* unused);

// write_methods.cc
PyObject* db_insert(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_update(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_upsert(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_insert_batch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);

// delete_methods.cc
PyObject* db_delete(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_delete_batch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_update_metadata(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);

// read_methods.cc
PyObject* db_get(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_get_many(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_count(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_list_all(PyObject* self, PyObject* unused);
PyObject* db_list_ids(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_list_metadata_values(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
Py_ssize_t db_len(PyObject* self);
int db_contains(PyObject* self, PyObject* id);

// search_methods.cc
PyObject* db_search(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_explain(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);

// query_method.cc
PyObject* db_query(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);

// index_methods.cc
PyObject* db_create_index(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_update_index(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_create_coarse_index(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);

// lifecycle_methods.cc
PyObject* db_flush(PyObject* self, PyObject* unused);
PyObject* db_checkpoint(PyObject* self, PyObject* unused);
PyObject* db_close(PyObject* self, PyObject* unused);
PyObject* db_enter(PyObject* self, PyObject* unused);
PyObject* db_exit(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace mivo::python
