// The `hybrid` dict of search and query: which keys it may hold, their
// defaults and their checks. An empty text switches the option off, and then
// the other keys are not read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "storage/engine/search_types.h"

namespace mivo::python {

// search: "text" (required), "weight", "rrf_k", "oversample". Nothing in
// `out` when the text is empty.
bool parse_search_hybrid(PyObject* dict, std::optional<HybridParams>& out);
// query: exactly one of "text" (one text for every row) and "texts" (one per
// row), then "weight", "rrf_k", "oversample". Nothing in `out` when every
// text is empty (also with no rows).
bool parse_query_hybrid(PyObject* dict, size_t rows, std::optional<std::vector<HybridParams>>& out);

}  // namespace mivo::python
