// The module `mivo`: its initialisation is the library's only exported symbol.
//
// Single-phase initialisation with no module state: the module object is made
// once and handed out again on every later import in the same interpreter
// (also after it was removed from sys.modules), so `Database` stays one class
// object. A second interpreter is refused: the class, the panic exception and
// the engine's worker pool are process-wide.
#define MIVO_NUMPY_IMPORT
#include "python/numpy_api.h"

#include <cstdint>

#include "python/call_guard.h"
#include "python/database.h"
#include "python/py_errors.h"
#include "python/py_ref.h"
#include "python/test_panic.h"

namespace mivo::python {
namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "mivo",   // m_name
    "",       // m_doc
    0,        // m_size: no per-module state (and PyInit runs again on re-import)
    nullptr,  // m_methods: no module-level functions
    nullptr, nullptr, nullptr, nullptr,
};

int64_t g_interpreter_id = -1;
PyObject* g_module = nullptr;  // a strong reference, kept for the process's life

// Adds `value` under `name` and appends the name to __all__.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef fresh = PyRef::steal(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all, text.get()) < 0) return false;
  return PyDict_SetItemString(dict, name, value) == 0;
}

bool init_body(PyObject* module) {
  PyTypeObject* type = database_type();
  if (type == nullptr) return false;
  if (!add_exported(module, "Database", reinterpret_cast<PyObject*>(type))) return false;
  PyRef same = PyRef::steal(PyObject_GetAttrString(module, "Database"));
  if (!same) return false;
  return add_exported(module, "Brindlevault", same.get());
}

PyObject* init_module() {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (g_interpreter_id == -1) {
    g_interpreter_id = id;
  } else if (g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError, msg::subinterpreters_unsupported().c_str());
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  if (_import_array() < 0) return nullptr;
  panic_exception_type();
  arm_test_panic_from_env();
  PyRef module = PyRef::steal(PyModule_Create(&kModuleDef));
  if (!module || !init_body(module.get())) return nullptr;
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace mivo::python

PyMODINIT_FUNC PyInit_mivo(void) {
  try {
    return mivo::python::init_module();
  } catch (...) {
    mivo::python::raise_current_exception();
    return nullptr;
  }
}
