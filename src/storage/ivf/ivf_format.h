// ivf.bin: constants shared by the IVF writer and loader (ivf_index.cc).
//
// Little-endian, in this order, with no version and no checksum:
//   4 bytes       magic "MIVF"
//   u64 + f32s    centroids: the count k * dim, then the centres row by row
//   u64           dim, values per centre (the quantizer's coded dimension n)
//   u64           n_clusters k
//   u64 + u32s    slot_to_list: per slot its cluster, 0xFFFFFFFF for none;
//                 length = the largest slot live at the build + 1
//   u64           number of lists (= k), then per list a u64 count and
//                 that many u32 slots, ascending
// Bytes after the last list are ignored.
//
// Why it is shaped so, and a small file in hex: docs/formats/ivf_bin.md
#pragma once

#include <cstdint>
#include <string_view>

namespace mivo::ivf_format {

inline constexpr std::string_view kFileName = "ivf.bin";
inline constexpr std::string_view kMagic = "MIVF";
// slot_to_list's mark for a slot that belongs to no cluster.
inline constexpr uint32_t kNoList = 0xFFFFFFFFu;

}  // namespace mivo::ivf_format
