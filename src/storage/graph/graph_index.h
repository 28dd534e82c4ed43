// GraphIndex: graph.bin mapped read-only, with the adjacency lists of every
// node at every level decoded on demand (layout in graph_format.h).
//
// The file is validated as a whole when it is mapped (open and save): the
// offset table ascends and stays inside the file, every record decodes, the
// entry point and every neighbour are below the node count, every list
// ascends without repeats or its own node, no node lives above the top
// level, the entry point lives on it, and a list on level l names only nodes
// with level l (the extension copies and walks the graph by those rules). A
// file that fails leaves the index unmapped with node_count() 0 and one
// "WARNING: " line on standard error, so a damaged graph.bin means "no
// graph", never a crash or an internal error in a later update.
// neighbors() still checks every record it reads, since the checks cost
// little next to scoring and they are what keeps a reader inside the map.
//
// Thread safety: the const methods only read the map and may run on any
// number of threads at once. open, save and unmap need exclusive access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mivo {

class StorageBackend;

class GraphIndex {
 public:
  GraphIndex() = default;
  ~GraphIndex();
  GraphIndex(GraphIndex&& o) noexcept;
  GraphIndex& operator=(GraphIndex&& o) noexcept;
  GraphIndex(const GraphIndex&) = delete;
  GraphIndex& operator=(const GraphIndex&) = delete;

  // The graph of the collection directory `dir`. When the backend holds no
  // "graph.bin" the index comes back unmapped (no error). When the backend is
  // not the directory itself its copy is written to dir/graph.bin first
  // (replaced whole). Errors: writing, opening or mapping the local file. A
  // damaged file is not an error: see the class comment.
  static Result<GraphIndex> open(std::shared_ptr<StorageBackend> backend, const std::string& dir);

  // Replaces graph.bin by `bytes` (a serialised graph, graph_build.h) through
  // "graph.bin.tmp" and a rename, puts the same bytes to the backend under
  // "graph.bin" and maps the new file. The previous map is released first; on
  // failure the index stays unmapped. Bytes that do not validate are a broken
  // invariant (fatal): the writer produced them.
  Status save(std::string_view bytes);

  // Releases the map; node_count() becomes 0.
  void unmap();

  // The neighbours of `node` at `level`, ascending. A level above the node's
  // own gives an empty list. Errors (texts in graph_messages.h): "Graph not
  // loaded", "OOR" for node >= node_count(), and the damaged-record texts.
  Result<std::vector<uint32_t>> neighbors(uint32_t node, uint32_t level) const;
  // The same into `out` (cleared first), for the search's inner loop; false
  // with `out` empty wherever neighbors() answers an error.
  bool neighbors_into(uint32_t node, uint32_t level, std::vector<uint32_t>& out) const;
  // Hints that node's record is read soon: prefetch() asks for its entry of
  // the offset table, prefetch_record() (once that entry is at hand) for the
  // start of the record. Nodes past the graph are ignored.
  void prefetch(uint32_t node) const;
  void prefetch_record(uint32_t node) const;
  // The node's highest level: the record's level count minus 1, or 0 when
  // the record is damaged or holds no level.
  uint32_t node_level(uint32_t node) const;

  bool mapped() const { return map_ != nullptr; }
  uint64_t node_count() const { return node_count_; }
  uint32_t entry_point() const { return entry_point_; }
  uint32_t top_level() const { return top_level_; }
  const std::string& path() const { return path_; }
  // The mapped file's length in bytes (0 when unmapped).
  uint64_t file_bytes() const { return mapped() ? map_len_ : 0; }

  // Checks a whole graph.bin image; the first problem's text, or success.
  // Exposed for tests and for the writer's own check.
  static Status validate(std::string_view bytes);

 private:
  // Maps path_ read-only and validates it; a damaged file is reported on
  // standard error and left unmapped.
  Status map_and_validate();
  // The bytes of node's record; callers have checked node < node_count_.
  std::string_view record(uint32_t node) const;

  std::shared_ptr<StorageBackend> backend_;
  std::string dir_;
  std::string path_;
  const uint8_t* map_ = nullptr;
  uint64_t map_len_ = 0;
  uint64_t node_count_ = 0;
  uint64_t node_area_start_ = 0;
  uint32_t entry_point_ = 0;
  uint32_t top_level_ = 0;
};

}  // namespace mivo
