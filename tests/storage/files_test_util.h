// A fresh directory per test, removed afterwards.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/file.h"

namespace mivo::files_test {

using ::mivo::test::ScratchDir;

}  // namespace mivo::files_test
