// graph.bin: the exact bytes the writer produces (golden), what the reader
// answers for every list, how open treats a missing or damaged file (no graph,
// one warning, never a crash), and the replacement of the file by save.
#include "storage/graph/graph_index.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <random>
#include <vector>

#include "common/file.h"
#include "storage/graph/graph_build.h"
#include "storage/storage_backend.h"
#include "storage/graph/graph_test_util.h"
#include "test_support.h"

namespace mivo {
namespace {

using graph_test::file_of_records;
using graph_test::hex;
using graph_test::layout_of;
using test::ScratchDir;

std::shared_ptr<StorageBackend> backend_on(const std::string& root) {
  return std::make_shared<LocalStorageBackend>(root);
}

Result<GraphIndex> open_bytes(const ScratchDir& dir, const std::string& bytes) {
  EXPECT_TRUE(write_file(dir.file("graph.bin"), bytes).ok());
  return GraphIndex::open(backend_on(dir.path()), dir.path());
}

TEST(GraphFormat, VarintsAreDeltaCodedLeb128) {
  struct Row {
    const char* name;
    std::vector<uint32_t> list;
    const char* bytes;
  } rows[] = {
      {"deltas 3, 127, 1", {3, 130, 131}, "03 7F 01"},
      {"two-byte first value", {200}, "C8 01"},
      {"2^14 needs three bytes", {16384}, "80 80 01"},
      {"largest u32", {0xFFFFFFFFu}, "FF FF FF FF 0F"},
      {"zero then equal neighbours", {0, 0}, "00 00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    uint32_t prev = 0;
    for (uint32_t v : r.list) {
      put_varint32(out, v - prev);
      prev = v;
    }
    EXPECT_EQ(hex(out), r.bytes);
  }
}

TEST(GraphFormat, GoldenBytesOfTwoNodes) {
  // Node 0 at level 1 with [1] on level 0 and [] on level 1 (node 1 has no
  // level 1), node 1 at level 0 with [0].
  const GraphLayout g = layout_of({{{1}, {}}, {{0}}}, 0, 1);
  const std::string bytes = serialize_graph(g);
  EXPECT_EQ(hex(bytes),
            "4D 56 47 33 "                             // "MVG3"
            "02 00 00 00 00 00 00 00 01 00 00 00 "     // N 2, entry 0, top 1
            "00 00 00 00 00 00 00 00 "                 // offset 0
            "0D 00 00 00 00 00 00 00 "                 // offset 13
            "16 00 00 00 00 00 00 00 "                 // offset 22
            "02 00 00 00 01 00 00 00 01 00 00 00 00 "  // node 0: 2 levels, [1], []
            "01 00 00 00 01 00 00 00 00");             // node 1: 1 level, [0]
  EXPECT_TRUE(GraphIndex::validate(bytes).ok());
}

TEST(GraphFormat, RecordLengthOfALevelTwoNode) {
  // Lists of sizes 4, 2 and 0: 4 + (4 + a) + (4 + b) + 4 bytes.
  std::vector<std::vector<std::vector<uint32_t>>> lists(201, {{0}});
  lists[0] = {{1, 2, 3, 200}, {1, 150}, {}};
  for (auto& l : lists) {
    if (l.size() == 1) l = {{0}};
  }
  lists[1] = {{0}, {0}};
  lists[150] = {{0}, {0}};
  const std::string bytes = serialize_graph(layout_of(lists, 0, 2));
  const uint64_t end0 = load_u64(bytes.data() + 16 + 8);
  const uint64_t a = 1 + 1 + 1 + 2;  // 1, 1, 1, 197 (two bytes)
  const uint64_t b = 1 + 2;          // 1, 149 (two bytes)
  EXPECT_EQ(end0, 4 + (4 + a) + (4 + b) + 4);
}

TEST(GraphIndex, MissingFileOpensWithoutGraph) {
  ScratchDir dir;
  Result<GraphIndex> g = GraphIndex::open(backend_on(dir.path()), dir.path());
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_FALSE(g->mapped());
  EXPECT_EQ(g->node_count(), 0u);
  Result<std::vector<uint32_t>> n = g->neighbors(0, 0);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "Graph not loaded");
}

TEST(GraphIndex, ReadsEveryList) {
  ScratchDir dir;
  const GraphLayout layout = layout_of({{{1, 2}, {2}}, {{0, 2}}, {{0, 1}, {0}}}, 2, 1);
  Result<GraphIndex> g = open_bytes(dir, serialize_graph(layout));
  ASSERT_TRUE(g.ok()) << g.error().text();
  ASSERT_TRUE(g->mapped());
  EXPECT_EQ(g->node_count(), 3u);
  EXPECT_EQ(g->entry_point(), 2u);
  EXPECT_EQ(g->top_level(), 1u);
  EXPECT_EQ(*g->neighbors(0, 0), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(*g->neighbors(0, 1), (std::vector<uint32_t>{2}));
  EXPECT_EQ(*g->neighbors(2, 1), (std::vector<uint32_t>{0}));
  // Above a node's level: an empty list, not an error.
  EXPECT_EQ(*g->neighbors(1, 1), std::vector<uint32_t>{});
  EXPECT_EQ(*g->neighbors(1, 5), std::vector<uint32_t>{});
  EXPECT_EQ(g->node_level(0), 1u);
  EXPECT_EQ(g->node_level(1), 0u);
  Result<std::vector<uint32_t>> oor = g->neighbors(3, 0);
  ASSERT_FALSE(oor.ok());
  EXPECT_EQ(oor.error().text(), "OOR");
}

// The search's reader (neighbors_into, which reads varints eight bytes at a
// time) against the reference reader, on lists whose varints take one to
// three bytes in every mix, upper levels behind long level-0 lists (skipped
// a word at a time, the last varint ending anywhere in a word), and records
// at the end of the file, where fewer than eight bytes follow.
TEST(GraphIndex, SearchReaderAgreesWithTheReferenceReader) {
  ScratchDir dir;
  const uint32_t n = 20000;
  std::mt19937 rng(5);
  std::vector<uint32_t> levels(n, 0);
  for (uint32_t v = 0; v < n; v += 97) levels[v] = 1 + v % 3;
  levels[n - 1] = 2;
  GraphLayout layout(levels);
  for (uint32_t v = 0; v < n; ++v) {
    for (uint32_t l = 0; l <= levels[v]; ++l) {
      // Sizes 0..40; gaps of 1, ~100, ~10000 bytes apart (1-, 2- and 3-byte
      // varints on level 0); a list names only other nodes of its level.
      const uint32_t size = (v + l) % 41;
      std::vector<uint32_t>& list = layout.list(v, l);
      uint32_t at = rng() % 50;
      while (list.size() < size && at < n) {
        if (at != v && levels[at] >= l) list.push_back(at);
        const uint32_t kind = rng() % 3;
        at += kind == 0 ? 1 : kind == 1 ? 100 + rng() % 100 : 9000 + rng() % 8000;
      }
    }
  }
  layout.entry_point = 194;  // 2 * 97: level 3
  layout.top_level = 3;
  Result<GraphIndex> g = open_bytes(dir, serialize_graph(layout));
  ASSERT_TRUE(g.ok() && g->mapped());
  std::vector<uint32_t> got;
  for (uint32_t v = 0; v < n; ++v) {
    for (uint32_t l = 0; l <= levels[v] + 1; ++l) {
      ASSERT_TRUE(g->neighbors_into(v, l, got)) << v << " " << l;
      ASSERT_EQ(got, *g->neighbors(v, l)) << v << " " << l;
      if (l <= levels[v]) {
        ASSERT_EQ(got, layout.list(v, l)) << v << " " << l;
      }
    }
  }
}

TEST(GraphIndex, RecordWithNoLevelsHasEmptyLists) {
  ScratchDir dir;
  std::string rec0, rec1;
  put_u32(rec0, 0);
  put_u32(rec1, 1);
  put_u32(rec1, 0);
  Result<GraphIndex> g = open_bytes(dir, file_of_records({rec0, rec1}, 1, 0));
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->node_count(), 2u);
  for (uint32_t l = 0; l < 6; ++l) EXPECT_EQ(*g->neighbors(0, l), std::vector<uint32_t>{});
  EXPECT_EQ(g->node_level(0), 0u);
}

std::string record(std::initializer_list<std::vector<uint32_t>> levels) {
  std::string r;
  put_u32(r, static_cast<uint32_t>(levels.size()));
  for (const auto& list : levels) {
    put_u32(r, static_cast<uint32_t>(list.size()));
    uint32_t prev = 0;
    for (uint32_t v : list) {
      put_varint32(r, v - prev);
      prev = v;
    }
  }
  return r;
}

// Every way a file can be damaged gives a graph with no nodes, the reason
// on one warning line, and no crash.
TEST(GraphIndex, DamagedFilesGiveNoGraph) {
  const std::string good0 = record({{1}}), good1 = record({{0}});
  struct Damage {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  std::vector<Damage> damages;
  damages.push_back({"15 bytes", std::string("MVG3") + std::string(11, '\0'),
                     "file of 15 bytes is shorter than the 16-byte header"});
  {
    std::string f = file_of_records({good0, good1}, 0, 0);
    f[0] = 'X';
    damages.push_back({"other magic", f, "magic at byte 0: expected \"MVG3\""});
  }
  {
    std::string f = "MVG3";
    put_u32(f, 2);
    put_u32(f, 0);
    put_u32(f, 0);
    f.resize(23 + 8 * 2, '\0');
    damages.push_back({"23 + 8N bytes", f, "offset table of 2 nodes needs 40 bytes, the file has 39"});
  }
  {
    std::string f = "MVG3";
    put_u32(f, 2);
    put_u32(f, 0);
    put_u32(f, 0);
    f.resize(24 + 8 * 2, '\0');
    damages.push_back({"24 + 8N bytes of empty records", f, "corrupt graph record for node 0: too short (0 bytes)"});
  }
  damages.push_back({"entry point past N", file_of_records({good0, good1}, 2, 0),
                     "entry point at byte 8: expected a node below 2, found 2"});
  damages.push_back({"top level 6", file_of_records({good0, good1}, 0, 6),
                     "top level at byte 12: expected at most 5, found 6"});
  {
    std::vector<std::string> recs(8, good1);
    recs[0] = good0;
    recs[7] = std::string("\x01\x00\x00", 3);
    damages.push_back({"3-byte record of node 7", file_of_records(recs, 0, 0),
                       "corrupt graph record for node 7: too short (3 bytes)"});
  }
  {
    std::string r;  // 9 bytes claiming 10 neighbours
    put_u32(r, 1);
    put_u32(r, 10);
    r += '\x00';
    damages.push_back({"count above record length", file_of_records({r, good1}, 0, 0),
                       "corrupt graph record for node 0: implausible neighbour count 10"});
  }
  {
    std::string r;
    put_u32(r, 1);
    put_u32(r, 3);
    r += std::string("\x01\x01", 2);  // two of three varints
    damages.push_back({"count needs more varints", file_of_records({r, good1, good1, good1}, 0, 0),
                       "corrupt graph record for node 0: varint overrun"});
  }
  {
    std::string r;
    put_u32(r, 2);
    put_u32(r, 1);
    r += '\x01';
    damages.push_back({"second level missing", file_of_records({r, good1}, 0, 1),
                       "corrupt graph record for node 0: truncated at level 1"});
  }
  damages.push_back({"neighbour at N", file_of_records({record({{2}}), good1}, 0, 0),
                     "corrupt graph record for node 0: neighbour 2 at level 0 is not below the node count 2"});
  damages.push_back({"delta sum wraps past N", file_of_records({record({{1, 0xFFFFFFFFu}}), good1}, 0, 0),
                     "corrupt graph record for node 0: neighbour 4294967295 at level 0 is not below the node count 2"});
  {
    std::string f = file_of_records({good0, good1}, 0, 0);
    store_u64(f.data() + 16 + 8, 100);  // node 0 ends past node 1's start and past the area
    damages.push_back({"offset past the end", f,
                       "offset table entry 1: record ends at 100, past the node area of 18 bytes"});
  }
  {
    std::string f = file_of_records({good0, good1}, 0, 0);
    store_u64(f.data() + 16 + 8, 2);
    store_u64(f.data() + 16, 9);
    damages.push_back({"offsets descending", f, "offset table entry 0: record runs from 9 back to 2"});
  }
  {
    std::string r = record({{1}});
    r += '\x00';
    damages.push_back({"bytes after the last list", file_of_records({r, good1}, 0, 0),
                       "corrupt graph record for node 0: 1 bytes after its last list"});
  }
  {
    std::string r;
    put_u32(r, 1);
    put_u32(r, 1);
    r += '\x81';  // last byte still continues
    damages.push_back({"unterminated varint", file_of_records({r, good1}, 0, 0),
                       "corrupt graph record for node 0: varint overrun"});
  }
  {
    std::string r;
    put_u32(r, 7);
    for (int i = 0; i < 7; ++i) put_u32(r, 0);
    damages.push_back({"seven levels", file_of_records({r, good1}, 0, 0),
                       "corrupt graph record for node 0: level count 7 above 6"});
  }

  // Shapes every list reads from, but that the extension cannot copy into
  // its layout or walk from the entry point.
  {
    // A link on level 1 to a node on level 0 only, the smallest shape an
    // update after the load stopped on.
    std::vector<std::string> recs(192, good1);
    recs[0] = record({{1}, {1}});
    damages.push_back({"level-1 link to a node without level 1", file_of_records(recs, 0, 1),
                       "corrupt graph record for node 0: neighbour 1 at level 1 has no level 1 (its highest is 0)"});
  }
  damages.push_back({"entry point below the top level", file_of_records({good0, record({{0}, {}})}, 0, 1),
                     "entry point 0: expected a node on the top level 1, found one whose highest level is 0"});
  damages.push_back({"node above the top level", file_of_records({good0, record({{0}, {}})}, 1, 0),
                     "corrupt graph record for node 1: level 1 above the top level 0"});
  damages.push_back({"self-link", file_of_records({record({{0}}), good1}, 0, 0),
                     "corrupt graph record for node 0: lists itself as a neighbour at level 0"});
  damages.push_back({"repeated neighbour", file_of_records({record({{1, 1}}), good1, good1}, 0, 0),
                     "corrupt graph record for node 0: neighbour 1 at level 0 follows 1, expected ascending "
                     "neighbours without repeats"});
  damages.push_back({"delta sum wraps below N", file_of_records({record({{2, 1}}), good1, good1}, 0, 0),
                     "corrupt graph record for node 0: neighbour 1 at level 0 follows 2, expected ascending "
                     "neighbours without repeats"});

  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const Status v = GraphIndex::validate(d.bytes);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), d.reason);
    ScratchDir dir;
    testing::internal::CaptureStderr();
    Result<GraphIndex> g = open_bytes(dir, d.bytes);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g.ok()) << g.error().text();
    EXPECT_FALSE(g->mapped());
    EXPECT_EQ(g->node_count(), 0u);
    EXPECT_EQ(err, "WARNING: " + dir.file("graph.bin") + " is damaged (" + d.reason +
                       "); the collection opens without a graph index. Rebuild it with create_index().\n");
  }
}

TEST(GraphIndex, SaveReplacesTheFileAndMirrorsItToAnotherBackend) {
  ScratchDir local, remote;
  Result<GraphIndex> g = GraphIndex::open(backend_on(remote.path()), local.path());
  ASSERT_TRUE(g.ok());
  const std::string first = serialize_graph(layout_of({{{1}}, {{0}}}, 0, 0));
  ASSERT_TRUE(g->save(first).ok());
  EXPECT_EQ(g->node_count(), 2u);
  EXPECT_EQ(*read_file(local.file("graph.bin")), first);
  EXPECT_EQ(*read_file(remote.file("graph.bin")), first);
  EXPECT_FALSE(path_exists(local.file("graph.bin.tmp")));

  const std::string second = serialize_graph(layout_of({{{1, 2}}, {{0}}, {{0}}}, 1, 0));
  ASSERT_TRUE(g->save(second).ok());
  EXPECT_EQ(g->node_count(), 3u);
  EXPECT_EQ(g->entry_point(), 1u);
  EXPECT_EQ(*g->neighbors(0, 0), (std::vector<uint32_t>{1, 2}));

  // A fresh local directory gets the backend's copy at open.
  ScratchDir other;
  Result<GraphIndex> h = GraphIndex::open(backend_on(remote.path()), other.path());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->node_count(), 3u);
  EXPECT_EQ(*read_file(other.file("graph.bin")), second);
}

TEST(GraphIndex, OpenDoesNotRewriteTheFileWhenTheBackendIsTheDirectory) {
  ScratchDir dir;
  const std::string bytes = serialize_graph(layout_of({{{1}}, {{0}}}, 0, 0));
  ASSERT_TRUE(write_file(dir.file("graph.bin"), bytes).ok());
  ASSERT_EQ(::chmod(dir.file("graph.bin").c_str(), 0444), 0);  // a rewrite would fail
  Result<GraphIndex> g = GraphIndex::open(backend_on(dir.path()), dir.path());
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->node_count(), 2u);
}

}  // namespace
}  // namespace mivo
