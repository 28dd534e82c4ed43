// Constants shared by the writer and the reader of bm25.idx.
//
// Little-endian; strings are a u64 byte length followed by UTF-8 bytes.
//   0   magic           4 bytes "M2BX"
//   4   payload length  u64 P, equal to the file size minus 12
//   12  payload         P bytes:
//         settings tag     u8: 0 none recorded (nothing follows for them), 1 settings follow
//           language       string
//           stopwords      u8 tag 0 absent / 1 present, then u64 count C and C strings
//           split          u8 split_on_punctuation, 0 or 1
//         term count T     u64
//         T terms          u64 term hash, u64 posting count n (n >= 1),
//                          n x (u32 slot, u32 tf) in strictly ascending slot order
//         document count D u64
//         D documents      u32 slot, u32 length (>= 1)
//         total_length     u64
//       bytes after total_length inside the payload are ignored.
// Terms and documents come in no particular order; a term hash given twice
// keeps its last list and a slot given twice keeps its last length. Every
// posting's slot must have a document length not below its tf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mivo {

inline constexpr std::string_view kBm25Magic = "M2BX";
inline constexpr size_t kBm25HeaderSize = 12;

inline constexpr uint8_t kBm25NoSettings = 0;
inline constexpr uint8_t kBm25SettingsFollow = 1;

// Smallest encodings, used to bound counts read from the file before any
// allocation: a term entry is at least a hash and a posting count.
inline constexpr size_t kBm25MinTermEntry = 16;
inline constexpr size_t kBm25PostingSize = 8;
inline constexpr size_t kBm25DocumentEntry = 8;
inline constexpr size_t kBm25MinString = 8;

}  // namespace mivo
