// The members of an unordered map in ascending key order, as pointers into
// the map: writers that must give equal bytes for equal contents walk a
// map this way, whatever order it was filled in.
#pragma once

#include <algorithm>
#include <vector>

namespace mivo {

template <class Map>
std::vector<const typename Map::value_type*> members_by_key(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& member : map) out.push_back(&member);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace mivo
