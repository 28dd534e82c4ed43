// The Python form of search results: the hit dicts of search and query, and
// the explanation dicts of explain.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "python/conversions.h"
#include "python/py_ref.h"
#include "storage/engine/search_types.h"

namespace mivo::python {

// Keys "id", "score", "metadata", "document" in this order, each only when
// included; "document" only when the hit has one. `negate_score` for l2
// collections: the engine ranks by negative distance, the dict carries the
// distance itself.
PyRef hit_dict(const SearchHit& hit, const IncludeSet& include, bool negate_score);
// A list of hit dicts in the engine's order.
PyRef hit_list(const std::vector<SearchHit>& hits, const IncludeSet& include, bool negate_score);
// The nine keys of one explained hit; None for a leg that did not return it.
PyRef explain_dict(const ExplainHit& hit);

}  // namespace mivo::python
