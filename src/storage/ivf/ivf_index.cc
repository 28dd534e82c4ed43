/*
 * Serializes the IVF coarse index to the ivf.bin layout and back, and decides at open whether a
 * stored index can be used. encode() writes the fields in file order and decode() reads them in
 * the same order, then rejects any index whose centroid count, list count, slot table or lists
 * disagree, so reads guided by those fields stay inside the decoded vectors. load() reads the file
 * and decodes it; load_ivf_at_open() wraps load with the engine's warnings and drops an index
 * whose slot table no longer matches the id pool.
 */
#include "storage/ivf/ivf_index.h"

#include <cstdio>

#include "common/coding.h"
#include "common/file.h"
#include "storage/ivf/ivf_format.h"
#include "storage/ivf/ivf_messages.h"
#include "storage/storage_backend.h"

namespace mivo {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string IvfIndex::encode() const {
  std::string out;
  out.append(ivf_format::kMagic);
  put_f32_seq(out, centroids);
  put_u64(out, dim);
  put_u64(out, n_clusters);
  put_u32_seq(out, slot_to_list);
  // For a consistent index this count equals n_clusters; decode rejects a file where the two
  // differ.
  put_u64(out, lists.size());
  for (const auto& list : lists) put_u32_seq(out, list);
  return out;
}

Result<IvfIndex> IvfIndex::decode(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != ivf_format::kMagic) return Error(ivf_msg::invalid_magic());
  Decoder in(bytes.substr(4));
  IvfIndex ix;
  // Every count is checked against the bytes left before anything is
  // allocated for it (Decoder::get_count), so a damaged count cannot ask for
  // more memory than the file could fill.
  if (!in.get_f32_seq(ix.centroids)) return Error(ivf_msg::body_truncated("centroids"));
  if (!in.get_u64(ix.dim)) return Error(ivf_msg::body_truncated("dim"));
  if (!in.get_u64(ix.n_clusters)) return Error(ivf_msg::body_truncated("n_clusters"));
  if (!in.get_u32_seq(ix.slot_to_list)) return Error(ivf_msg::body_truncated("slot_to_list"));
  uint64_t list_count = 0;
  // Each list takes at least its 8-byte count.
  if (!in.get_count(8, list_count)) return Error(ivf_msg::body_truncated("lists"));
  ix.lists.resize(list_count);
  for (auto& list : ix.lists) {
    if (!in.get_u32_seq(list)) return Error(ivf_msg::body_truncated("lists"));
  }

  // The probe reads n_clusters rows of dim values and one list per cluster;
  // the checks below make those reads stay inside what was decoded.
  if (ix.dim != 0 && ix.n_clusters > ix.centroids.size() / ix.dim) {
    return Error(ivf_msg::inconsistent("centroids", num(ix.n_clusters) + " x " + num(ix.dim) + " values",
                                       num(ix.centroids.size())));
  }
  // The division check above runs first so this product cannot wrap: n_clusters = 2^62 with dim =
  // 8 multiplies to 0 in 64 bits and would match an empty centroid vector. With dim = 0, centroids
  // must be empty.
  if (ix.centroids.size() != ix.n_clusters * ix.dim) {
    return Error(ivf_msg::inconsistent("centroids", num(ix.n_clusters) + " x " + num(ix.dim) + " values",
                                       num(ix.centroids.size())));
  }
  if (ix.lists.size() != ix.n_clusters) {
    return Error(ivf_msg::inconsistent("lists", num(ix.n_clusters) + " lists", num(ix.lists.size())));
  }
  const uint64_t slots = ix.slot_to_list.size();
  for (uint64_t s = 0; s < slots; ++s) {
    const uint32_t c = ix.slot_to_list[s];
    // kNoList is the only entry allowed at or above n_clusters.
    if (c != ivf_format::kNoList && c >= ix.n_clusters) {
      return Error(ivf_msg::inconsistent("slot_to_list[" + num(s) + "]",
                                         "a cluster below " + num(ix.n_clusters), num(c)));
    }
  }
  for (uint64_t c = 0; c < ix.lists.size(); ++c) {
    const auto& list = ix.lists[c];
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t s = list[i];
      // A listed slot must lie inside the slot table and name this list back; since each table
      // entry names one cluster, a slot can appear in at most one list.
      if (s >= slots || ix.slot_to_list[s] != c) {
        return Error(ivf_msg::inconsistent("list " + num(c), "slots of cluster " + num(c),
                                           "slot " + num(s)));
      }
      // Strictly ascending also rules out duplicates: the list {3, 3} fails here at i = 1.
      if (i > 0 && list[i - 1] >= s) {
        return Error(ivf_msg::inconsistent("list " + num(c), "ascending slots",
                                           num(list[i - 1]) + " before " + num(s)));
      }
    }
  }
  return ix;
}

Result<IvfIndex> IvfIndex::load(const std::string& path) {
  MIVO_ASSIGN_OR_RETURN(std::string bytes, read_file(path));
  return decode(bytes);
}

std::optional<IvfIndex> load_ivf_at_open(const std::string& dir, StorageBackend& backend,
                                         uint64_t slot_count) {
  const std::string path = join_path(dir, ivf_format::kFileName);
  // A missing file is not an error: the collection opens without an index and nothing is printed.
  if (!path_exists(path)) return std::nullopt;
  Result<IvfIndex> loaded = IvfIndex::load(path);
  if (!loaded.ok()) {
    const std::string line = ivf_msg::damaged_warning(path, loaded.error().text());
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }
  const uint64_t index_slots = loaded->slot_to_list.size();
  // An empty slot table is accepted whatever slot_count is. Otherwise any length mismatch, such as
  // 1000 table entries against 800 pool slots, marks the index stale. Failures of both removals
  // are ignored, since the open continues without the index either way.
  if (index_slots != 0 && index_slots != slot_count) {
    const std::string line = ivf_msg::stale_warning(index_slots, slot_count);
    std::fputs(line.c_str(), stderr);
    (void)remove_file_if_exists(path);
    (void)backend.remove(std::string(ivf_format::kFileName));
    return std::nullopt;
  }
  return std::move(loaded).value();
}

}  // namespace mivo
