// graph.bin: constants shared by the graph writer (graph_build.cc) and its
// reader (graph_index.cc).
//
// Little-endian. Offsets from the start of the file:
//   0   magic        4 bytes "MVG3"
//   4   node count   u32 N
//   8   entry point  u32 node index
//   12  top level    u32, 0..5
//   16  offsets      N + 1 u64: entry i is where node i's record starts and
//                    entry i + 1 where it ends, relative to the node area;
//                    entry 0 is 0 and entry N the node area's length
//   24 + 8N          node area: the N records back to back, in node order
//
// One node record, for a node whose highest level is L:
//   u32           L + 1, the number of levels it has
//   per level l = 0..L:
//     u32         neighbour count c
//     c varints   the neighbours in ascending order, as differences: the
//                 first neighbour itself, then each minus the one before
//                 (modulo 2^32); unsigned LEB128, 7 bits per byte, low group
//                 first, bit 7 set on every byte but the last
// No padding, no checksum: the reader validates the whole file when it opens
// it. Example: the list [3, 130, 131] is the bytes 03 7F 01.
//
// Why it is shaped so, and a two-node file in hex: docs/formats/graph_bin.md
#pragma once

#include <cstdint>
#include <string_view>

namespace mivo::graph_format {

inline constexpr std::string_view kFileName = "graph.bin";
inline constexpr std::string_view kMagic = "MVG3";
inline constexpr uint64_t kHeaderLen = 16;
// Levels 0..5: a node record holds at most six lists.
inline constexpr uint32_t kMaxLevels = 6;
inline constexpr uint32_t kMaxLevel = kMaxLevels - 1;
// A u32 needs at most five LEB128 bytes.
inline constexpr int kMaxVarintLen = 5;

// Byte position of the node area of a file with n nodes.
inline constexpr uint64_t node_area_start(uint64_t n) { return kHeaderLen + 8 * (n + 1); }

}  // namespace mivo::graph_format
