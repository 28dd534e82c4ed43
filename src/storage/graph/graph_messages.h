// User-facing texts of the graph index: graph.bin's reader and its warnings.
// Call sites use these functions and never format such text inline; tests
// spell the texts out literally.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::graph_msg {

// ---- GraphIndex::neighbors -------------------------------------------------------
std::string not_loaded();  // "Graph not loaded"
std::string out_of_range();  // "OOR"
std::string record_too_short(uint64_t node, uint64_t len);
std::string record_truncated(uint64_t node, uint64_t level);
std::string implausible_count(uint64_t node, uint64_t count);
std::string varint_overrun(uint64_t node);
std::string varint_overrun_skipping(uint64_t node);

// ---- validation of a whole graph.bin ---------------------------------------------
std::string file_too_short(uint64_t len);
std::string bad_magic();
std::string table_too_short(uint64_t nodes, uint64_t len);
std::string bad_top_level(uint64_t top_level);
std::string bad_entry_point(uint64_t entry, uint64_t nodes);
std::string offset_not_ascending(uint64_t node, uint64_t start, uint64_t end);
std::string offset_past_end(uint64_t node, uint64_t end, uint64_t area_len);
std::string bad_level_count(uint64_t node, uint64_t levels);
std::string neighbour_out_of_range(uint64_t node, uint64_t level, uint64_t neighbour, uint64_t nodes);
std::string trailing_record_bytes(uint64_t node, uint64_t extra);
std::string varint_too_long(uint64_t node);
std::string neighbours_not_ascending(uint64_t node, uint64_t level, uint64_t previous, uint64_t neighbour);
std::string links_to_itself(uint64_t node, uint64_t level);
std::string node_above_top_level(uint64_t node, uint64_t level, uint64_t top_level);
std::string entry_below_top_level(uint64_t entry, uint64_t level, uint64_t top_level);
std::string neighbour_not_on_level(uint64_t node, uint64_t level, uint64_t neighbour, uint64_t neighbour_level);

// The one line printed when graph.bin cannot be used; ends with "\n".
std::string damaged_warning(std::string_view path, std::string_view reason);

}  // namespace mivo::graph_msg
