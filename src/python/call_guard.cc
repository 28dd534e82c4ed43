/*
 * Rethrows the handled exception to sort it: bad_alloc becomes MemoryError, std::exception a panic
 * with its text, anything else a textless panic.
 */
#include "python/call_guard.h"

#include <exception>
#include <new>

#include "python/py_errors.h"

namespace mivo::python {

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic(msg::panic_without_text());
  }
}

}  // namespace mivo::python
