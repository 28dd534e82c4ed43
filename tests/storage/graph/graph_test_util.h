// Small graph.bin images for the graph tests: a graph given as per-node
// level lists, serialised by the production writer, and raw images built
// byte by byte for damage the writer never produces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/coding.h"
#include "storage/graph/graph_build.h"

namespace mivo::graph_test {

// lists[v][l] is node v's list at level l; v's level is lists[v].size() - 1.
inline GraphLayout layout_of(const std::vector<std::vector<std::vector<uint32_t>>>& lists, uint32_t entry,
                             uint32_t top) {
  std::vector<uint32_t> levels;
  for (const auto& node : lists) levels.push_back(static_cast<uint32_t>(node.size() - 1));
  GraphLayout g(levels);
  for (uint32_t v = 0; v < lists.size(); ++v) {
    for (uint32_t l = 0; l < lists[v].size(); ++l) g.list(v, l) = lists[v][l];
  }
  g.entry_point = entry;
  g.top_level = top;
  return g;
}

// A file from raw node records (each record's bytes as given).
inline std::string file_of_records(const std::vector<std::string>& records, uint32_t entry, uint32_t top) {
  std::string out = "MVG3";
  put_u32(out, static_cast<uint32_t>(records.size()));
  put_u32(out, entry);
  put_u32(out, top);
  uint64_t at = 0;
  put_u64(out, 0);
  for (const auto& r : records) {
    at += r.size();
    put_u64(out, at);
  }
  for (const auto& r : records) out += r;
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    const auto b = static_cast<uint8_t>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace mivo::graph_test
