#include "storage/graph/graph_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/coding.h"
#include "common/file.h"
#include "storage/crash_point.h"
#include "storage/graph/graph_format.h"
#include "storage/graph/graph_messages.h"
#include "storage/replace_file.h"
#include "storage/storage_backend.h"

namespace mivo {

namespace {

using graph_format::kMaxLevels;

// True when both paths name one existing directory: then the backend's
// "graph.bin" is the local file itself and nothing needs copying.
bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool backend_is_dir(StorageBackend* backend, const std::string& dir) {
  auto* local = dynamic_cast<LocalStorageBackend*>(backend);
  return local != nullptr && same_directory(local->root(), dir);
}

// A record being walked: the bytes of one node and the read position.
struct RecordCursor {
  const uint8_t* p;
  uint64_t len;
  uint64_t pos = 4;

  bool has_u32() const { return pos + 4 <= len; }
  uint32_t take_u32() {
    const uint32_t v = load_u32(p + pos);
    pos += 4;
    return v;
  }
  // One varint, lenient as the reader must be: a last byte that still has
  // bit 7 set ends the varint at the record's end; bits past 32 are dropped.
  // Returns the byte count it used.
  int take_varint(uint32_t& v) {
    uint64_t acc = 0;
    int used = 0;
    int shift = 0;
    while (pos < len) {
      const uint8_t byte = p[pos++];
      ++used;
      if (shift < 64) acc |= uint64_t(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    v = static_cast<uint32_t>(acc);
    return used;
  }
};

// Eight bytes as a little-endian u64 in one load.
uint64_t load8(const uint8_t* p) {
  static_assert(std::endian::native == std::endian::little);
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

GraphIndex::~GraphIndex() { unmap(); }

GraphIndex::GraphIndex(GraphIndex&& o) noexcept { *this = std::move(o); }

GraphIndex& GraphIndex::operator=(GraphIndex&& o) noexcept {
  if (this == &o) return *this;
  unmap();
  backend_ = std::move(o.backend_);
  dir_ = std::move(o.dir_);
  path_ = std::move(o.path_);
  map_ = o.map_;
  map_len_ = o.map_len_;
  node_count_ = o.node_count_;
  node_area_start_ = o.node_area_start_;
  entry_point_ = o.entry_point_;
  top_level_ = o.top_level_;
  o.map_ = nullptr;
  o.map_len_ = 0;
  o.node_count_ = 0;
  o.node_area_start_ = 0;
  o.entry_point_ = 0;
  o.top_level_ = 0;
  return *this;
}

void GraphIndex::unmap() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), map_len_);
  map_ = nullptr;
  map_len_ = 0;
  node_count_ = 0;
  node_area_start_ = 0;
  entry_point_ = 0;
  top_level_ = 0;
}

Result<GraphIndex> GraphIndex::open(std::shared_ptr<StorageBackend> backend, const std::string& dir) {
  GraphIndex g;
  g.backend_ = std::move(backend);
  g.dir_ = dir;
  g.path_ = join_path(dir, graph_format::kFileName);
  const std::string name(graph_format::kFileName);
  MIVO_TRY(create_dir_all(dir));
  if (g.backend_ == nullptr || backend_is_dir(g.backend_.get(), dir)) {
    // The backend's file is the local file: no copy, and no rewrite that a
    // crash could tear.
    if (!path_exists(g.path_)) return g;
  } else {
    Result<std::string> fetched = g.backend_->get(name);
    if (!fetched.ok()) return g;  // no graph was ever built (or none is reachable)
    Result<std::string> local = read_file(g.path_);
    if (!local.ok() || *local != *fetched) MIVO_TRY(replace_file(g.path_, *fetched));
  }
  MIVO_TRY(g.map_and_validate());
  return g;
}

Status GraphIndex::map_and_validate() {
  unmap();
  MIVO_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path_, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t len = size == 0 ? 1 : size;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return os_error(errno);
  map_ = static_cast<const uint8_t*>(p);
  map_len_ = len;
  const std::string_view bytes(reinterpret_cast<const char*>(map_), size);
  if (Status v = validate(bytes); !v.ok()) {
    unmap();
    const std::string line = graph_msg::damaged_warning(path_, v.error().text());
    std::fputs(line.c_str(), stderr);
    return ok_status();
  }
  node_count_ = load_u32(map_ + 4);
  entry_point_ = load_u32(map_ + 8);
  top_level_ = load_u32(map_ + 12);
  node_area_start_ = graph_format::node_area_start(node_count_);
  return ok_status();
}

Status GraphIndex::save(std::string_view bytes) {
  MIVO_CHECK(!path_.empty(), "GraphIndex::save: the index was not opened on a directory");
  unmap();
  if (Status v = validate(bytes); !v.ok()) fatal("GraphIndex::save: serialised graph is invalid: " + v.error().text());
  MIVO_TRY(replace_file(path_, bytes));
  crash_point("graph_index.after_rename");
  if (backend_ != nullptr && !backend_is_dir(backend_.get(), dir_)) {
    MIVO_TRY(backend_->put(std::string(graph_format::kFileName), bytes));
  }
  return map_and_validate();
}

Status GraphIndex::validate(std::string_view file) {
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  const uint64_t size = file.size();
  if (size < graph_format::kHeaderLen) return Error(graph_msg::file_too_short(size));
  if (file.substr(0, 4) != graph_format::kMagic) return Error(graph_msg::bad_magic());
  const uint64_t n = load_u32(b + 4);
  const uint64_t entry = load_u32(b + 8);
  const uint64_t top = load_u32(b + 12);
  const uint64_t area = graph_format::node_area_start(n);
  if (size < area) return Error(graph_msg::table_too_short(n, size));
  if (top > graph_format::kMaxLevel) return Error(graph_msg::bad_top_level(top));
  if (n > 0 && entry >= n) return Error(graph_msg::bad_entry_point(entry, n));
  const uint64_t area_len = size - area;
  const uint8_t* table = b + graph_format::kHeaderLen;
  // The extension copies the graph into a layout that holds a node's lists
  // only on the node's own levels, and walks the upper levels down from the
  // entry point: a link on level l >= 1 to a node without level l, an entry
  // point off the top level or a node above it would stop it with an
  // internal error. Each node's level is kept, and once every record has
  // been read the upper lists (a few nodes' worth) are walked again.
  std::vector<uint8_t> node_levels(n);
  for (uint64_t v = 0; v < n; ++v) {
    const uint64_t start = load_u64(table + 8 * v);
    const uint64_t end = load_u64(table + 8 * (v + 1));
    if (end < start) return Error(graph_msg::offset_not_ascending(v, start, end));
    if (end > area_len) return Error(graph_msg::offset_past_end(v, end, area_len));
    const uint64_t len = end - start;
    if (len < 4) return Error(graph_msg::record_too_short(v, len));
    RecordCursor c{b + area + start, len};
    const uint32_t levels = load_u32(c.p);
    if (levels > kMaxLevels) return Error(graph_msg::bad_level_count(v, levels));
    // A record without levels reads as empty lists on level 0.
    node_levels[v] = static_cast<uint8_t>(levels == 0 ? 0 : levels - 1);
    if (node_levels[v] > top) return Error(graph_msg::node_above_top_level(v, node_levels[v], top));
    for (uint32_t l = 0; l < levels; ++l) {
      if (!c.has_u32()) return Error(graph_msg::record_truncated(v, l));
      const uint32_t count = c.take_u32();
      if (count > len) return Error(graph_msg::implausible_count(v, count));
      uint32_t prev = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (c.pos >= len) return Error(graph_msg::varint_overrun(v));
        uint32_t delta = 0;
        const uint64_t at = c.pos;
        const int used = c.take_varint(delta);
        if (used > graph_format::kMaxVarintLen) return Error(graph_msg::varint_too_long(v));
        if ((c.p[at + used - 1] & 0x80) != 0) return Error(graph_msg::varint_overrun(v));
        const uint32_t before = prev;
        prev += delta;
        if (prev >= n) return Error(graph_msg::neighbour_out_of_range(v, l, prev, n));
        if (i > 0 && prev <= before) return Error(graph_msg::neighbours_not_ascending(v, l, before, prev));
        if (prev == v) return Error(graph_msg::links_to_itself(v, l));
      }
    }
    if (c.pos != len) return Error(graph_msg::trailing_record_bytes(v, len - c.pos));
  }
  if (n > 0 && node_levels[entry] != top) return Error(graph_msg::entry_below_top_level(entry, node_levels[entry], top));
  for (uint64_t v = 0; v < n; ++v) {
    if (node_levels[v] == 0) continue;
    const uint64_t start = load_u64(table + 8 * v);
    RecordCursor c{b + area + start, load_u64(table + 8 * (v + 1)) - start};
    for (uint32_t l = 0; l <= node_levels[v]; ++l) {
      const uint32_t count = c.take_u32();
      uint32_t w = 0;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta = 0;
        c.take_varint(delta);
        w += delta;
        if (node_levels[w] < l) return Error(graph_msg::neighbour_not_on_level(v, l, w, node_levels[w]));
      }
    }
  }
  return ok_status();
}

std::string_view GraphIndex::record(uint32_t node) const {
  const uint8_t* table = map_ + graph_format::kHeaderLen;
  const uint64_t start = load8(table + 8 * uint64_t(node));
  const uint64_t end = load8(table + 8 * (uint64_t(node) + 1));
  // Validated at map time; re-checked so that no reader leaves the map even
  // if that validation were ever skipped.
  const uint64_t area_len = map_len_ - node_area_start_;
  if (end < start || end > area_len) return {};
  return {reinterpret_cast<const char*>(map_ + node_area_start_ + start), end - start};
}

namespace {

// Varints are read in one 8-byte load where the map holds eight bytes from
// the varint on: the length comes from the stop bits, with no loop over the
// bytes. A varint that would not end inside the record, or that is longer
// than a u32 needs, goes the byte-wise way, which reads every record as the
// format's reader must.

// The length of the varint at c.pos when it can be read so (`tail` bytes of
// the map follow the record), with the eight bytes in *x; else 0.
unsigned fast_varint(const RecordCursor& c, uint64_t tail, uint64_t* x) {
  if (tail < 8) return 0;
  *x = load8(c.p + c.pos);
  const uint64_t stops = ~*x & 0x8080808080808080ull;
  if (stops == 0) return 0;
  const unsigned used = static_cast<unsigned>(__builtin_ctzll(stops)) / 8 + 1;
  if (used > static_cast<unsigned>(graph_format::kMaxVarintLen) || c.pos + used > c.len) return 0;
  return used;
}

// The value of a varint of at most five bytes, its bytes (and nothing
// above them) in x.
uint32_t varint_value(uint64_t x) {
  return static_cast<uint32_t>((x & 0x7f) | ((x >> 1) & 0x3f80) | ((x >> 2) & 0x1fc000) | ((x >> 3) & 0xfe00000) |
                               ((x >> 4) & 0xf0000000));
}

// The list of `count` varints at c.pos as neighbour numbers into `out`;
// false (out empty) at a varint that starts past the record. While eight
// bytes of the record lie ahead, every varint that ends inside them is taken
// from the one load, the stop bits marking where each ends.
bool decode_list(RecordCursor& c, uint32_t count, uint64_t tail, std::vector<uint32_t>& out) {
  out.resize(count);
  uint32_t* dst = out.data();
  uint32_t prev = 0;
  uint32_t i = 0;
  bool words = true;
  while (words && i < count && c.pos + 8 <= c.len) {
    const uint64_t x = load8(c.p + c.pos);
    uint64_t stops = ~x & 0x8080808080808080ull;
    unsigned start = 0;  // bit where the next varint of the word starts
    while (stops != 0 && i < count) {
      const unsigned end = static_cast<unsigned>(__builtin_ctzll(stops)) + 1;  // a multiple of 8
      const unsigned bits = end - start;
      if (bits > 8 * static_cast<unsigned>(graph_format::kMaxVarintLen)) {
        words = false;  // longer than a u32 needs: the byte-wise way
        break;
      }
      prev += varint_value((x >> start) & ((1ull << bits) - 1));
      dst[i++] = prev;
      start = end;
      stops &= stops - 1;
    }
    if (start == 0) break;  // no varint ends in the word
    c.pos += start / 8;
  }
  for (; i < count; ++i) {
    if (c.pos >= c.len) {
      out.clear();
      return false;
    }
    uint32_t delta;
    uint64_t x;
    if (const unsigned used = fast_varint(c, tail, &x); used != 0) {
      delta = varint_value(x & (used == 8 ? ~0ull : (1ull << (8 * used)) - 1));
      c.pos += used;
    } else {
      c.take_varint(delta);
    }
    prev += delta;
    dst[i] = prev;
  }
  return true;
}

// Steps over `count` varints; false at one that starts past the record.
// Eight bytes at a time while they lie inside the record: a varint ends at
// each byte with bit 7 clear.
bool skip_list(RecordCursor& c, uint32_t count) {
  uint32_t left = count;
  while (left > 0 && c.pos + 8 <= c.len) {
    uint64_t stops = ~load8(c.p + c.pos) & 0x8080808080808080ull;
    // The stop bits summed into the top byte (at most 8, no carries).
    const auto ends = static_cast<uint32_t>(((stops >> 7) * 0x0101010101010101ull) >> 56);
    if (ends < left) {
      left -= ends;
      c.pos += 8;
      continue;
    }
    for (uint32_t k = 1; k < left; ++k) stops &= stops - 1;
    c.pos += static_cast<unsigned>(__builtin_ctzll(stops)) / 8 + 1;
    return true;
  }
  for (; left > 0; --left) {
    if (c.pos >= c.len) return false;
    uint32_t delta;
    c.take_varint(delta);
  }
  return true;
}

}  // namespace

bool GraphIndex::neighbors_into(uint32_t node, uint32_t level, std::vector<uint32_t>& out) const {
  out.clear();
  if (!mapped() || node >= node_count_) return false;
  const std::string_view rec = record(node);
  const uint64_t len = rec.size();
  if (len < 4) return false;
  const auto* start = reinterpret_cast<const uint8_t*>(rec.data());
  RecordCursor c{start, len};
  const uint32_t levels = load_u32(c.p);
  if (level >= levels) return true;
  // Bytes of the map after the record, which the fast varint loads may touch.
  const uint64_t tail = static_cast<uint64_t>(map_ + map_len_ - (start + len));
  for (uint32_t l = 0;; ++l) {
    if (!c.has_u32()) return false;
    const uint32_t count = c.take_u32();
    if (count > len) return false;
    if (l == level) return decode_list(c, count, tail, out);
    if (!skip_list(c, count)) return false;
  }
}

void GraphIndex::prefetch(uint32_t node) const {
  if (node < node_count_) __builtin_prefetch(map_ + graph_format::kHeaderLen + 8 * uint64_t(node));
}

void GraphIndex::prefetch_record(uint32_t node) const {
  if (node >= node_count_) return;
  const uint8_t* table = map_ + graph_format::kHeaderLen;
  const uint64_t start = load8(table + 8 * uint64_t(node));
  if (start >= map_len_ - node_area_start_) return;
  const uint8_t* p = map_ + node_area_start_ + start;
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
}

Result<std::vector<uint32_t>> GraphIndex::neighbors(uint32_t node, uint32_t level) const {
  if (!mapped()) return Error(graph_msg::not_loaded());
  if (node >= node_count_) return Error(graph_msg::out_of_range());
  const std::string_view rec = record(node);
  const uint64_t len = rec.size();
  if (len < 4) return Error(graph_msg::record_too_short(node, len));
  RecordCursor c{reinterpret_cast<const uint8_t*>(rec.data()), len};
  const uint32_t levels = load_u32(c.p);
  if (level >= levels) return std::vector<uint32_t>{};
  for (uint32_t l = 0;; ++l) {
    if (!c.has_u32()) return Error(graph_msg::record_truncated(node, l));
    const uint32_t count = c.take_u32();
    if (count > len) return Error(graph_msg::implausible_count(node, count));
    if (l == level) {
      std::vector<uint32_t> out;
      out.reserve(count);
      uint32_t prev = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (c.pos >= len) return Error(graph_msg::varint_overrun(node));
        uint32_t delta;
        c.take_varint(delta);
        prev += delta;
        out.push_back(prev);
      }
      return out;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (c.pos >= len) return Error(graph_msg::varint_overrun_skipping(node));
      uint32_t delta;
      c.take_varint(delta);
    }
  }
}

uint32_t GraphIndex::node_level(uint32_t node) const {
  if (!mapped() || node >= node_count_) return 0;
  const std::string_view rec = record(node);
  if (rec.size() < 4) return 0;
  const uint32_t levels = load_u32(rec.data());
  return levels == 0 ? 0 : std::min(levels - 1, graph_format::kMaxLevel);
}

}  // namespace mivo
