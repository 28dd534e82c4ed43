#include "python/test_panic.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/error.h"

namespace mivo::python {

namespace {
std::optional<std::string> g_panic_id;  // set once, at import, with the GIL held
}  // namespace

void arm_test_panic_from_env() {
  if (const char* id = std::getenv("MIVO_PYTHON_TEST_PANIC_ID"); id != nullptr) g_panic_id = id;
}

void test_panic_point(std::string_view id) {
  if (g_panic_id && id == *g_panic_id) fatal("forced internal error for id '" + std::string(id) + "'");
}

}  // namespace mivo::python
