/*
 * Builds the text of every error and warning the graph index reports, each function returning a
 * new std::string made from fixed wording and the decimal form of its numeric arguments. Messages
 * about one record share a prefix that names the node, so every report on a single record starts
 * the same way. Messages about the whole file name the byte position of the header field they
 * concern. Nothing is kept between calls.
 */
#include "storage/graph/graph_messages.h"

namespace mivo::graph_msg {

namespace {
// The shared lead of each per-record message: node 7 gives "corrupt graph record for node 7: ",
// and the caller's fault text follows right after the colon and space.
std::string node_prefix(uint64_t node) {
  return "corrupt graph record for node " + std::to_string(node) + ": ";
}
}  // namespace

std::string not_loaded() { return "Graph not loaded"; }
std::string out_of_range() { return "OOR"; }

// The length is printed in bytes, so node 3 with len 2 reads "corrupt graph record for node 3: too
// short (2 bytes)".
std::string record_too_short(uint64_t node, uint64_t len) {
  return node_prefix(node) + "too short (" + std::to_string(len) + " bytes)";
}
std::string record_truncated(uint64_t node, uint64_t level) {
  return node_prefix(node) + "truncated at level " + std::to_string(level);
}
std::string implausible_count(uint64_t node, uint64_t count) {
  return node_prefix(node) + "implausible neighbour count " + std::to_string(count);
}
std::string varint_overrun(uint64_t node) { return node_prefix(node) + "varint overrun"; }
std::string varint_overrun_skipping(uint64_t node) {
  return node_prefix(node) + "varint overrun while skipping";
}

std::string file_too_short(uint64_t len) {
  return "file of " + std::to_string(len) + " bytes is shorter than the 16-byte header";
}
std::string bad_magic() { return "magic at byte 0: expected \"MVG3\""; }
// The needed size is computed here rather than passed in, as 24 bytes plus 8 per node, so 10 nodes
// report 104 bytes.
std::string table_too_short(uint64_t nodes, uint64_t len) {
  return "offset table of " + std::to_string(nodes) + " nodes needs " +
         std::to_string(24 + 8 * nodes) + " bytes, the file has " + std::to_string(len);
}
std::string bad_top_level(uint64_t top_level) {
  return "top level at byte 12: expected at most 5, found " + std::to_string(top_level);
}
std::string bad_entry_point(uint64_t entry, uint64_t nodes) {
  return "entry point at byte 8: expected a node below " + std::to_string(nodes) + ", found " +
         std::to_string(entry);
}
// The wording "from start back to end" reads correctly only when start is greater than end.
std::string offset_not_ascending(uint64_t node, uint64_t start, uint64_t end) {
  return "offset table entry " + std::to_string(node) + ": record runs from " +
         std::to_string(start) + " back to " + std::to_string(end);
}
// The text names entry node + 1, not node, so node 4 prints "offset table entry 5".
std::string offset_past_end(uint64_t node, uint64_t end, uint64_t area_len) {
  return "offset table entry " + std::to_string(node + 1) + ": record ends at " +
         std::to_string(end) + ", past the node area of " + std::to_string(area_len) + " bytes";
}
std::string bad_level_count(uint64_t node, uint64_t levels) {
  return node_prefix(node) + "level count " + std::to_string(levels) + " above 6";
}
std::string neighbour_out_of_range(uint64_t node, uint64_t level, uint64_t neighbour, uint64_t nodes) {
  return node_prefix(node) + "neighbour " + std::to_string(neighbour) + " at level " +
         std::to_string(level) + " is not below the node count " + std::to_string(nodes);
}
std::string trailing_record_bytes(uint64_t node, uint64_t extra) {
  return node_prefix(node) + std::to_string(extra) + " bytes after its last list";
}
std::string varint_too_long(uint64_t node) {
  return node_prefix(node) + "varint longer than 5 bytes";
}

// The arguments come as (previous, neighbour), but the text names neighbour first: previous 9 and
// neighbour 4 give "neighbour 4 at level L follows 9".
std::string neighbours_not_ascending(uint64_t node, uint64_t level, uint64_t previous, uint64_t neighbour) {
  return node_prefix(node) + "neighbour " + std::to_string(neighbour) + " at level " + std::to_string(level) +
         " follows " + std::to_string(previous) + ", expected ascending neighbours without repeats";
}
std::string links_to_itself(uint64_t node, uint64_t level) {
  return node_prefix(node) + "lists itself as a neighbour at level " + std::to_string(level);
}
std::string node_above_top_level(uint64_t node, uint64_t level, uint64_t top_level) {
  return node_prefix(node) + "level " + std::to_string(level) + " above the top level " + std::to_string(top_level);
}
std::string entry_below_top_level(uint64_t entry, uint64_t level, uint64_t top_level) {
  return "entry point " + std::to_string(entry) + ": expected a node on the top level " +
         std::to_string(top_level) + ", found one whose highest level is " + std::to_string(level);
}
// The level is printed twice, as the list's level and as the level the neighbour lacks: "neighbour
// 12 at level 2 has no level 2 (its highest is 1)".
std::string neighbour_not_on_level(uint64_t node, uint64_t level, uint64_t neighbour, uint64_t neighbour_level) {
  return node_prefix(node) + "neighbour " + std::to_string(neighbour) + " at level " + std::to_string(level) +
         " has no level " + std::to_string(level) + " (its highest is " + std::to_string(neighbour_level) + ")";
}

// Both views are first turned into std::string, because + cannot join a string literal with a
// std::string_view.
std::string damaged_warning(std::string_view path, std::string_view reason) {
  return "WARNING: " + std::string(path) + " is damaged (" + std::string(reason) +
         "); the collection opens without a graph index. Rebuild it with create_index().\n";
}

}  // namespace mivo::graph_msg
