// A test-only way to force a broken invariant while a guard is held, so the
// tests can check the panic exception, the poisoning of the lock and the
// behaviour of other threads around it. Armed only when the environment
// variable MIVO_PYTHON_TEST_PANIC_ID is set when the module is imported; then
// a single-row write (insert, upsert, update) or a get of exactly that id
// fails as an internal error would, under the write or the read lock.
// Unarmed it costs one load.
#pragma once

#include <string_view>

namespace mivo::python {

void arm_test_panic_from_env();
void test_panic_point(std::string_view id);

}  // namespace mivo::python
