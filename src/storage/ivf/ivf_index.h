// IvfIndex: the IVF coarse index of a collection, held in memory and stored
// in ivf.bin (layout in ivf_format.h). Writes do not maintain it: vectors
// written after the build belong to no cluster, and a live-file compaction,
// which renumbers slots, drops it.
//
// decode() accepts only a consistent index: centroids hold n_clusters * dim
// values, there are n_clusters lists, every slot_to_list entry names a
// cluster or none, and every listed slot lies inside slot_to_list and names
// that list back. No count read from the file allocates more than the bytes
// left can hold. So a probe never reads outside the index, whatever the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mivo {

class StorageBackend;

struct IvfIndex {
  std::vector<float> centroids;            // n_clusters rows of dim values
  uint64_t dim = 0;
  uint64_t n_clusters = 0;
  std::vector<uint32_t> slot_to_list;      // per slot its cluster, or kNoList
  std::vector<std::vector<uint32_t>> lists;  // per cluster its slots, ascending

  // The bytes of ivf.bin.
  std::string encode() const;
  // "invalid IVF file magic" for a file shorter than 4 bytes or with another
  // magic; a decoding error naming the field for a short or inconsistent body.
  static Result<IvfIndex> decode(std::string_view bytes);
  // Reads the whole file, then decode.
  static Result<IvfIndex> load(const std::string& path);

  bool operator==(const IvfIndex&) const = default;
};

// The engine's open step for ivf.bin in `dir`: none when the file is missing;
// none plus one "WARNING: " line when it cannot be read or is damaged; none
// plus the stale-index warning, with the file removed locally and from the
// backend, when its slot table is not empty and differs in length from the
// id pool's `slot_count`. Otherwise the index.
std::optional<IvfIndex> load_ivf_at_open(const std::string& dir, StorageBackend& backend,
                                         uint64_t slot_count);

}  // namespace mivo
