/*
 * Builds the IVF coarse index's user-facing texts from their parts. Decode errors start with
 * "ivf.bin: " and name the field; the two open warnings start with "WARNING: " and end in a
 * newline, so callers write them to stderr as they are.
 */
#include "storage/ivf/ivf_messages.h"

namespace mivo::ivf_msg {

std::string invalid_magic() { return "invalid IVF file magic"; }

std::string body_truncated(std::string_view field) {
  return "ivf.bin: " + std::string(field) + ": the file ends early";
}

// inconsistent("lists", "4 lists", "3") gives "ivf.bin: lists: expected 4 lists, found 3".
std::string inconsistent(std::string_view field, std::string_view expected, std::string_view found) {
  return "ivf.bin: " + std::string(field) + ": expected " + std::string(expected) + ", found " +
         std::string(found);
}

std::string damaged_warning(std::string_view path, std::string_view reason) {
  return "WARNING: " + std::string(path) + " cannot be used (" + std::string(reason) +
         "); the collection opens without an IVF index. Rebuild it with create_coarse_index().\n";
}

std::string stale_warning(uint64_t index_slots, uint64_t pool_slots) {
  return "WARNING: ivf.bin references " + std::to_string(index_slots) + " slots but id_pool has " +
         std::to_string(pool_slots) + "; dropping stale IVF index from a previous compaction.\n";
}

std::string n_clusters_zero() { return "create_coarse_index requires n_clusters >= 1"; }

}  // namespace mivo::ivf_msg
