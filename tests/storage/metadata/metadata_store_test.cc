// The metadata store and its files: put/delete/get with the index in step,
// the exact bytes of metadata.wal records, metadata.bin and an empty
// metadata.idx, flush/reopen cycles, the documents codec thresholds, a damage
// table per file, and the mended faults: a torn last log record, an empty or
// unusable log receiving records, a stale metadata.idx, and file removals
// that fail.
#include "storage/metadata/metadata_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <zstd.h>

#include "common/coding.h"
#include "metadata_test_util.h"
#include "storage/metadata/index_key.h"
#include "storage/metadata/metadata_files.h"
#include "storage/metadata/metadata_index_file.h"
#include "temp_dir.h"

namespace mivo {
namespace {

using testing::meta;
using testing::props;
using testing::TempDir;

// A read failure is recorded with its path without stopping the test, and an empty string is
// returned so the later comparison fails visibly.
std::string read_bytes(const std::string& path) {
  Result<std::string> r = read_file(path);
  EXPECT_TRUE(r.ok()) << path;
  return r.ok() ? *r : std::string();
}

// ASSERT_TRUE inside a void helper only returns from the helper; the calling test goes on.
void write_bytes(const std::string& path, std::string_view bytes) { ASSERT_TRUE(write_file(path, bytes).ok()); }

// Gives the bytes that put_u32 writes for v, so expected file images can be assembled by hand.
std::string u32le(uint32_t v) {
  std::string s;
  put_u32(s, v);
  return s;
}

std::string u64le(uint64_t v) {
  std::string s;
  put_u64(s, v);
  return s;
}

// Slot-ordered text of every entry, with values in their JSON form so that
// 1 and 1.0 stay apart.
std::string describe(const MetadataEntries& entries) {
  // std::map puts the slots, and below the member names, in a fixed order whatever the order of
  // entries. dump keeps 1 and 1.0 distinct.
  std::map<uint32_t, std::string> lines;
  for (const auto& [slot, m] : entries) {
    std::map<std::string, std::string> members;
    for (const auto& [k, v] : m.properties) members[k] = v.dump();
    std::string line;
    for (const auto& [k, v] : members) line += k + "=" + v + " ";
    // An empty document shows as "doc:", which stays distinct from "nodoc".
    line += m.document ? "doc:" + *m.document : "nodoc";
    lines[slot] = line;
  }
  std::string out;
  for (const auto& [slot, line] : lines) out += std::to_string(slot) + ": " + line + "\n";
  return out;
}

// Only the values map is scanned. A build never creates an empty list, so a true result marks an
// index that was loaded from metadata.idx rather than rebuilt.
bool has_empty_list(const MetadataIndex& index) {
  for (const auto& [f, keys] : index.values) {
    for (const auto& [k, list] : keys) {
      if (list.empty()) return true;
    }
  }
  return false;
}

MetadataStore open_store(const TempDir& dir) {
  // Every other file name is derived from the metadata.bin path.
  Result<MetadataStore> s = MetadataStore::open(dir.file("metadata.bin"));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(s).value();
}

// Reduces the open result to a Status, so the damage table can compare error texts.
Status open_status(const TempDir& dir) {
  Result<MetadataStore> s = MetadataStore::open(dir.file("metadata.bin"));
  if (!s.ok()) return std::move(s).take_error();
  return ok_status();
}

TEST(MetadataStore, DerivedFileNames) {
  // with_extension replaces only the last extension of the final name: "zst" becomes "tmp". A dot
  // in a directory name is ignored, and a leading dot is not taken as an extension.
  EXPECT_EQ(with_extension("/d/metadata.bin", "docs.zst"), "/d/metadata.docs.zst");
  EXPECT_EQ(with_extension("/d/metadata.docs.zst", "tmp"), "/d/metadata.docs.tmp");
  EXPECT_EQ(with_extension("/d/metadata.idx", "idx.tmp"), "/d/metadata.idx.tmp");
  EXPECT_EQ(with_extension("/d.x/meta", "wal"), "/d.x/meta.wal");
  EXPECT_EQ(with_extension("/d/.hidden", "tmp"), "/d/.hidden.tmp");
}

TEST(MetadataStore, EmptyDirectoryOpensEmptyAndWritesNothing) {
  TempDir dir;
  const std::string nested = dir.file("a/b");
  // Opening under directories that do not exist yet succeeds with an empty store. The flush of a
  // clean store then leaves the directory empty.
  Result<MetadataStore> s = MetadataStore::open(nested + "/metadata.bin");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->size(), 0u);
  EXPECT_FALSE(s->dirty());
  ASSERT_TRUE(s->flush().ok());
  EXPECT_TRUE(list_dir(nested)->empty());
}

TEST(MetadataStore, PutDeleteGetKeepTheIndexInStep) {
  TempDir dir;
  MetadataStore s = open_store(dir);
  ASSERT_TRUE(s.put(4, meta(R"({"c": "red", "n": 1})", "doc")).ok());
  // A put replaces the whole entry. The second put drops "n" and the document, and the lists of
  // the old values are emptied but not erased.
  ASSERT_TRUE(s.put(4, meta(R"({"c": "blue"})")).ok());
  EXPECT_EQ(describe(s.entries()), "4: c=\"blue\" nodoc\n");
  EXPECT_TRUE(s.index().values.at("c").at("s:red").empty());
  EXPECT_EQ(s.index().values.at("c").at("s:blue"), (PostingList{4}));
  EXPECT_TRUE(s.index().values.at("n").at("n:1").empty());

  ASSERT_TRUE(s.put(9, meta(R"({"c": "blue"})", "")).ok());
  // The request holds duplicates and slot 5, which is absent. Both calls return one result per
  // present slot. get_many points into the stored properties, while fetch_results copies them and
  // keeps the empty document as present.
  const uint32_t asked[] = {9, 9, 9, 5, 4};
  const auto views = s.get_many(asked);
  EXPECT_EQ(views.size(), 2u);
  EXPECT_EQ(views.at(9), &s.entries().at(9).properties);
  const auto copies = s.fetch_results(asked);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies.at(9).document, std::optional<std::string>(""));
  EXPECT_FALSE(s.get(5).has_value());

  ASSERT_TRUE(s.delete_slot(4).ok());
  EXPECT_FALSE(s.get(4).has_value());
  EXPECT_EQ(s.index().values.at("c").at("s:blue"), (PostingList{9}));
}

TEST(MetadataStore, WalRecordsGoldenBytes) {
  TempDir dir;
  MetadataStore s = open_store(dir);
  ASSERT_TRUE(s.put(3, meta(R"({"a": 1})")).ok());
  // The magic appears once, at the start. A put record is: type byte 0, slot, JSON length 7,
  // compact JSON (re-dumped without spaces), then document flag 0 for no document.
  std::string expected = std::string("M2WA") + '\0' + u32le(3) + u32le(7) + R"({"a":1})" + '\0';
  EXPECT_EQ(read_bytes(s.wal_path()), expected);
  ASSERT_TRUE(s.delete_slot(3).ok());
  // A delete record is type byte 1 followed by the slot.
  expected += '\1' + u32le(3);
  EXPECT_EQ(read_bytes(s.wal_path()), expected);
  ASSERT_TRUE(s.put(0x01020304, meta("{}", "hi\n")).ok());
  // With a document, the flag is 1, followed by the document length and its text.
  expected += '\0' + u32le(0x01020304) + u32le(2) + "{}" + '\1' + u32le(3) + "hi\n";
  EXPECT_EQ(read_bytes(s.wal_path()), expected);
  EXPECT_TRUE(s.wal_has_records());
}

TEST(MetadataStore, DeleteOfUnknownSlotLogsNothing) {
  TempDir dir;
  MetadataStore s = open_store(dir);
  // Deletes of absent slots, whether single or batched, neither mark the store dirty nor create
  // the log file.
  ASSERT_TRUE(s.delete_slot(7).ok());
  const uint32_t slots[] = {1, 2};
  ASSERT_TRUE(s.delete_batch(slots).ok());
  EXPECT_FALSE(s.dirty());
  EXPECT_FALSE(path_exists(s.wal_path()));
}

TEST(MetadataStore, BatchFormsWriteTheSameRecordsAsSingleCalls) {
  TempDir single_dir;
  TempDir batch_dir;
  MetadataStore single = open_store(single_dir);
  MetadataStore batch = open_store(batch_dir);
  const VectorMetadata a = meta(R"({"x": 1})", "text");
  const VectorMetadata b = meta(R"({"y": [1, 2]})");
  ASSERT_TRUE(single.put(1, a).ok());
  ASSERT_TRUE(single.put(2, b).ok());
  ASSERT_TRUE(single.put(1, b).ok());
  ASSERT_TRUE(single.delete_slot(2).ok());
  ASSERT_TRUE(single.delete_slot(1).ok());
  const std::pair<uint32_t, const VectorMetadata*> rows[] = {{1, &a}, {2, &b}, {1, &b}};
  // The batch rows repeat slot 1, and the delete batch includes slot 8, which was never stored.
  // Both the logs and the indexes must still match the single calls byte for byte.
  ASSERT_TRUE(batch.put_batch(rows).ok());
  const uint32_t gone[] = {2, 8, 1};
  ASSERT_TRUE(batch.delete_batch(gone).ok());
  EXPECT_EQ(read_bytes(batch.wal_path()), read_bytes(single.wal_path()));
  EXPECT_EQ(batch.index(), single.index());
}

TEST(MetadataStore, FlushAndReopenKeepEverythingThatCarriesData) {
  TempDir dir;
  {
    MetadataStore s = open_store(dir);
    // The cases mix integer and float, a negative number, an escaped quote, and nested members
    // given out of name order. The nested members come back in name order after the reopen.
    ASSERT_TRUE(s.put(0, meta(R"({"i": 1, "f": 1.0, "neg": -2, "s": "a\"b", "nested": {"b": 1, "a": [null]}})"))
                    .ok());
    ASSERT_TRUE(s.put(1, meta("{}", "only a document")).ok());
    ASSERT_TRUE(s.put(2, meta("{}")).ok());  // neither: not written at flush
    // An empty document is kept, unlike slot 2, which has neither properties nor a document.
    ASSERT_TRUE(s.put(3, meta(R"({"x": true})", "")).ok());
    ASSERT_TRUE(s.put(4, meta(R"({"x": false})")).ok());
    ASSERT_TRUE(s.delete_slot(4).ok());
    ASSERT_TRUE(s.flush().ok());
    EXPECT_FALSE(s.dirty());
    // A successful flush deletes the log, because the snapshot now holds everything.
    EXPECT_FALSE(path_exists(s.wal_path()));
    ASSERT_TRUE(s.flush().ok());  // clean: touches nothing
  }
  MetadataStore s = open_store(dir);
  EXPECT_EQ(describe(s.entries()),
            "0: f=1.0 i=1 neg=-2 nested={\"a\":[null],\"b\":1} s=\"a\\\"b\" nodoc\n"
            "1: doc:only a document\n"
            "3: x=true doc:\n");
  // The index came from metadata.idx: it still holds the list emptied by the
  // delete, which a rebuild would not have.
  EXPECT_TRUE(has_empty_list(s.index()));
  EXPECT_EQ(s.index().values.at("i").at("n:1"), (PostingList{0}));
  EXPECT_FALSE(s.wal_has_records());
}

TEST(MetadataStore, ReopenWithoutFlushReplaysTheLog) {
  TempDir dir;
  {
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(2, meta("{}")).ok());
    ASSERT_TRUE(s.put(5, meta(R"({"k": 1})")).ok());
    // After this flush, the remaining changes exist only in the log.
    ASSERT_TRUE(s.flush().ok());
    ASSERT_TRUE(s.put(6, meta(R"({"k": 2})")).ok());
    // Slot 2 was dropped at the flush as empty. This put in the log brings it back on reopen.
    ASSERT_TRUE(s.put(2, meta("{}")).ok());
    ASSERT_TRUE(s.delete_slot(5).ok());
  }
  // Replay neither deletes the log nor marks the store dirty, so a second open replays the same
  // records.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MetadataStore s = open_store(dir);
    EXPECT_EQ(describe(s.entries()), "2: nodoc\n6: k=2 nodoc\n");
    EXPECT_TRUE(s.wal_has_records());
    EXPECT_FALSE(s.dirty());
    // Applied records force a rebuild of the index.
    EXPECT_EQ(s.index(), MetadataIndex::build(s.entries()));
  }
}

TEST(MetadataStore, LogOfNewSlotsExtendsTheLoadedIndexAndAnyOtherRecordRebuildsIt) {
  // A log that only adds slots is filed into the index read from
  // metadata.idx (which keeps its emptied list, the mark of a loaded index);
  // a log that replaces or removes a stored entry makes open rebuild it. The
  // index equals a fresh build either way, apart from that emptied list.
  struct Case {
    const char* name;
    bool touch_existing;
  } cases[] = {{"new slots only", false}, {"an existing slot replaced", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      MetadataStore s = open_store(dir);
      ASSERT_TRUE(s.put(1, meta(R"({"a": 1, "n": 5})")).ok());
      ASSERT_TRUE(s.put(3, meta(R"({"a": 2})")).ok());
      // Slot 3 is added then deleted before the flush, so its "n:2" list in field "a" is stored
      // emptied in metadata.idx.
      ASSERT_TRUE(s.delete_slot(3).ok());
      ASSERT_TRUE(s.put(4, meta(R"({"a": 1})", "doc")).ok());
      ASSERT_TRUE(s.flush().ok());
      ASSERT_TRUE(s.put(7, meta(R"({"a": 1, "n": 2.5})")).ok());
      ASSERT_TRUE(s.put(9, meta("{}", "only a document")).ok());
      if (c.touch_existing) {
        ASSERT_TRUE(s.put(1, meta(R"({"a": 3})")).ok());
      }
    }
    MetadataStore s = open_store(dir);
    EXPECT_TRUE(s.wal_has_records());
    // The emptied list survives only when the log merely extended the loaded index.
    EXPECT_EQ(has_empty_list(s.index()), !c.touch_existing);
    MetadataIndex got = s.index();
    // Only emptied keys are dropped, because field "a" still has other keys in both indexes.
    for (auto& [field, keys] : got.values) std::erase_if(keys, [](const auto& kv) { return kv.second.empty(); });
    for (auto& [field, keys] : got.numbers) std::erase_if(keys, [](const auto& kv) { return kv.second.empty(); });
    EXPECT_EQ(got, MetadataIndex::build(s.entries()));
  }
}

TEST(MetadataStore, FlushOfEmptyDirtyStoreGoldenFiles) {
  TempDir dir;
  MetadataStore s = open_store(dir);
  ASSERT_TRUE(s.put(1, meta("{}", "d")).ok());
  ASSERT_TRUE(s.flush().ok());
  EXPECT_TRUE(path_exists(s.docs_path()));
  // Renumbering to no entries empties the store, removes the log and leaves the store dirty.
  ASSERT_TRUE(s.remap_slots({}).ok());
  EXPECT_FALSE(path_exists(s.wal_path()));
  ASSERT_TRUE(s.flush().ok());
  // The snapshot holds only its magic and an entry count of 0. The documents file is removed,
  // since no entry has a document.
  EXPECT_EQ(read_bytes(s.snapshot_path()), std::string("M2S2") + u64le(0));
  EXPECT_FALSE(path_exists(s.docs_path()));
  // Two blocks, each a length of 8 framing a field count of 0, follow the magic: 4 + 4 × 8 = 36
  // bytes.
  const std::string empty_index = std::string("M2IX") + u64le(8) + u64le(0) + u64le(8) + u64le(0);
  EXPECT_EQ(empty_index.size(), 36u);
  EXPECT_EQ(read_bytes(s.index_path()), empty_index);
}

TEST(MetadataStore, EqualContentsWriteEqualFilesWhateverTheHistory) {
  // One final content reached by different histories: entries kept as file
  // text or parsed by a read, members added in other orders, slots written
  // in other orders, an index with lists emptied by removals. The snapshot,
  // the documents file and the index file must come out byte for byte the
  // same (the server compares a long-lived store's files with those of a
  // store opened afresh for every request).
  auto base = [](MetadataStore& s) {
    // Slots are put out of slot order and with members out of name order, then flushed, so every
    // history starts from the same files on disk.
    ASSERT_TRUE(s.put(7, meta(R"({"b": 2, "a": "x", "c": [1, {"z": 1, "y": 2}]})", "seven")).ok());
    ASSERT_TRUE(s.put(3, meta(R"({"k": 1.5})")).ok());
    ASSERT_TRUE(s.put(12, meta("{}", "twelve")).ok());
    ASSERT_TRUE(s.put(1, meta(R"({"k": 1, "z": true})", "one")).ok());
    ASSERT_TRUE(s.flush().ok());
  };
  struct History {
    const char* name;
    bool parse_first;  // a read needs every entry parsed before the changes
    bool reversed;     // the changes come in the other order
  };
  const History histories[] = {
      {"text form kept", false, false}, {"parsed by a read", true, false}, {"other order", false, true},
      {"parsed, other order", true, true}};
  // Holds the three files from the first history; each later history is compared against them.
  std::optional<std::array<std::string, 3>> first;
  for (const History& h : histories) {
    SCOPED_TRACE(h.name);
    TempDir dir;
    {
      MetadataStore s = open_store(dir);
      base(s);
    }
    MetadataStore s = open_store(dir);
    if (h.parse_first) {
      // Per the parse_first note, calling entries() parses every entry before the changes are
      // made.
      EXPECT_EQ(s.entries().size(), 4u);
    }
    // Slot 9 is new, slot 3 changes value (its old list empties), and the
    // members of slot 20 are given in two orders.
    std::vector<std::function<void()>> changes = {
        [&] { ASSERT_TRUE(s.put(9, meta(R"({"q": "r", "a": 1})", "nine")).ok()); },
        [&] { ASSERT_TRUE(s.put(3, meta(R"({"k": 4})")).ok()); },
        [&] {
          VectorMetadata m;
          const char* names[] = {"m", "d", "x", "e"};
          for (int i = 0; i < 4; ++i) {
            // The reversed order fills the same four members back to front, with identical names
            // and values.
            const int at = h.reversed ? 3 - i : i;
            m.properties[names[at]] = JsonValue(at);
          }
          ASSERT_TRUE(s.put(20, m).ok());
        }};
    // The three puts run in the other order; the final content does not change.
    if (h.reversed) std::reverse(changes.begin(), changes.end());
    for (auto& change : changes) change();
    ASSERT_TRUE(s.flush().ok());
    const std::array<std::string, 3> files = {read_bytes(dir.file("metadata.bin")),
                                              read_bytes(dir.file("metadata.docs.zst")),
                                              read_bytes(dir.file("metadata.idx"))};
    if (!first) {
      first = files;
      continue;
    }
    EXPECT_EQ(files[0], (*first)[0]) << "metadata.bin";
    EXPECT_EQ(files[1], (*first)[1]) << "metadata.docs.zst";
    EXPECT_EQ(files[2], (*first)[2]) << "metadata.idx";
  }
}

TEST(MetadataIndexFile, GoldenBytes) {
  // One field per block keeps the hash-map order out of the bytes; the number
  // entries of a field are in ascending key order, an emptied list included.
  MetadataIndex index;
  // Two fields are built by hand. In "n", the key for -1.0 holds an emptied list, which must still
  // be written and read back.
  index.values["c"]["s:a"] = {1, 2};
  index.numbers["n"][number_key(2.0)] = {3};
  index.numbers["n"][number_key(-1.0)] = {};
  // A block lists its field count, then name length and name, key count, then per key its length,
  // text, list length and slots.
  const std::string block1 = u64le(1) + u64le(1) + "c" + u64le(1) + u64le(3) + "s:a" + u64le(2) + u32le(1) + u32le(2);
  // Number keys are written as raw u64 values in ascending order. number_key(-1.0), 0x400F...,
  // comes before number_key(2.0), 0xC000000000000000, which is 2.0's bits 0x4000000000000000 with
  // the sign bit set.
  const std::string block2 = u64le(1) + u64le(1) + "n" + u64le(2) + u64le(0x400FFFFFFFFFFFFFull) + u64le(0) +
                             u64le(0xC000000000000000ull) + u64le(1) + u32le(3);
  // Each block is framed by its byte length after the magic.
  const std::string expected = "M2IX" + u64le(block1.size()) + block1 + u64le(block2.size()) + block2;
  EXPECT_EQ(encode_metadata_index(index), expected);
  // Bytes after the last block are ignored by decode.
  const std::optional<MetadataIndex> back = decode_metadata_index(expected + "ignored tail");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, index);
}

TEST(MetadataStore, SnapshotGoldenBytes) {
  TempDir dir;
  MetadataStore s = open_store(dir);
  ASSERT_TRUE(s.put(7, meta(R"({"a": 1.5})", "x")).ok());
  ASSERT_TRUE(s.flush().ok());
  // The snapshot holds magic, count 1, slot 7, JSON length 9 and the compact JSON. The document is
  // not in it.
  EXPECT_EQ(read_bytes(s.snapshot_path()), std::string("M2S2") + u64le(1) + u32le(7) + u32le(9) + R"({"a":1.5})");
  EXPECT_EQ(read_bytes(s.docs_path()),
            std::string("M2DZ") + '\0' + "M2D1" + u64le(1) + u32le(7) + u32le(1) + "x");
}

TEST(MetadataStore, RemapSlotsRenumbersAndDropsTheLog) {
  TempDir dir;
  {
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(10, meta(R"({"c": "a"})")).ok());
    ASSERT_TRUE(s.put(20, meta(R"({"c": "b"})", "doc")).ok());
    MetadataEntries renumbered;
    renumbered[0] = *s.get(20);
    // remap_slots replaces every entry. Slot 20 becomes slot 0, and slot 10 is dropped.
    ASSERT_TRUE(s.remap_slots(std::move(renumbered)).ok());
    EXPECT_FALSE(path_exists(s.wal_path()));
    EXPECT_FALSE(s.wal_has_records());
    EXPECT_TRUE(s.dirty());
    EXPECT_EQ(s.index().values.at("c").at("s:b"), (PostingList{0}));
    // The index is rebuilt rather than updated, so "s:a" is gone entirely instead of left with an
    // emptied list.
    EXPECT_FALSE(s.index().values.at("c").contains("s:a"));
    ASSERT_TRUE(s.flush().ok());
  }
  MetadataStore s = open_store(dir);
  EXPECT_EQ(describe(s.entries()), "0: c=\"b\" doc:doc\n");
}

TEST(MetadataStore, PutStillChangesMemoryWhenTheLogCannotBeOpened) {
  TempDir dir;
  MetadataStore s = open_store(dir);
  // A directory at the log path makes opening the log for append fail.
  ASSERT_TRUE(create_dir_all(s.wal_path()).ok());
  const Status st = s.put(1, meta(R"({"a": 1})"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Is a directory (os error 21)");
  // The put fails, yet the entry stays in memory and the store stays dirty, so a later flush can
  // still persist it.
  EXPECT_EQ(describe(s.entries()), "1: a=1 nodoc\n");
  EXPECT_TRUE(s.dirty());
}

TEST(DocsCodec, Thresholds) {
  struct Case {
    size_t block;
    uint8_t codec;
  };
  // Each threshold is checked on both sides. Blocks under 8192 bytes get codec 0, under 262144 get
  // 1, under 2097152 get 3, and larger ones get 6.
  const Case cases[] = {{0, 0},       {8191, 0},    {8192, 1},     {262143, 1},
                        {262144, 3},  {2097151, 3}, {2097152, 6},  {100000000, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(docs_codec_for(c.block), c.codec);
  }
}

TEST(DocsCodec, FilesAtEachCodecReadBack) {
  // Block length = 12 header + 8 per document + text.
  for (const size_t block : {size_t{8191}, size_t{8192}, size_t{262144}, size_t{2097152}}) {
    SCOPED_TRACE(block);
    TempDir dir;
    // With 20 bytes of framing for one document, text of block - 20 bytes makes the block exactly
    // the listed length.
    const std::string doc(block - 20, 'q');
    {
      MetadataStore s = open_store(dir);
      ASSERT_TRUE(s.put(1, meta("{}", doc)).ok());
      ASSERT_TRUE(s.flush().ok());
      const std::string file = read_bytes(s.docs_path());
      // The codec byte sits right after the 4-byte container magic.
      EXPECT_EQ(static_cast<uint8_t>(file[4]), docs_codec_for(block));
    }
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.get(1).has_value());
    EXPECT_EQ(s.get(1)->document, doc);
  }
}

TEST(DocsCodec, BareZstdStreamIsRead) {
  TempDir dir;
  // A documents file may also be a bare zstd frame with no container header. A one-document block
  // is compressed and written as is.
  const std::string block = std::string("M2D1") + u64le(1) + u32le(3) + u32le(2) + "ok";
  std::string z(ZSTD_compressBound(block.size()), '\0');
  // ZSTD_compressBound only sizes the buffer; the result is cut to the bytes actually produced.
  z.resize(ZSTD_compress(z.data(), z.size(), block.data(), block.size(), 3));
  write_bytes(dir.file("metadata.docs.zst"), z);
  MetadataStore s = open_store(dir);
  EXPECT_EQ(describe(s.entries()), "3: doc:ok\n");
}

// ---- damage tables ----------------------------------------------------------

struct Damage {
  const char* name;
  const char* file;
  std::string bytes;
  const char* error;  // nullptr: opens; "{dir}" stands for the directory
};

// Wraps a block in the container magic with codec byte 0, so the block is stored verbatim.
std::string docs_container(std::string_view block) { return std::string("M2DZ") + '\0' + std::string(block); }

TEST(MetadataFiles, DamageTable) {
  // good_entry is slot 1, length 7 and a 7-byte JSON object, 15 bytes in all; cutting it to 12
  // leaves its text incomplete.
  const std::string good_entry = u32le(1) + u32le(7) + R"({"a":1})";
  const std::string doc_block = std::string("M2D1") + u64le(1) + u32le(1) + u32le(2) + "ok";
  // Snapshots tolerate trailing bytes after their entries and white space around the JSON text,
  // but not extra characters after the object. The older snapshot layout is read when it has
  // "properties". A log with a short or foreign magic is ignored and the open succeeds, while a
  // malformed record inside a valid log fails the open.
  const Damage damages[] = {
      {"snapshot shorter than 4", "metadata.bin", "M2S", "failed to fill whole buffer"},
      {"snapshot of another magic", "metadata.bin", std::string(4, '\0') + u64le(0),
       "invalid metadata magic in {dir}/metadata.bin: expected [77, 50, 83, 49] or [77, 50, 83, 50], found [0, 0, 0, "
       "0]"},
      {"snapshot shorter than 12", "metadata.bin", "M2S2" + u64le(0).substr(0, 7), "failed to fill whole buffer"},
      {"snapshot entry cut short", "metadata.bin", "M2S2" + u64le(1) + good_entry.substr(0, 12),
       "failed to fill whole buffer"},
      {"snapshot count above its entries", "metadata.bin", "M2S2" + u64le(1000000000000) + good_entry,
       "failed to fill whole buffer"},
      {"snapshot bytes after the entries", "metadata.bin", "M2S2" + u64le(1) + good_entry + "junk", nullptr},
      {"snapshot text not an object", "metadata.bin", "M2S2" + u64le(1) + u32le(1) + u32le(3) + "[1]",
       "invalid type: sequence, expected a map at line 1 column 0"},
      {"snapshot text not JSON", "metadata.bin", "M2S2" + u64le(1) + u32le(1) + u32le(3) + "{a}",
       "key must be a string at line 1 column 2"},
      {"snapshot text with trailing characters", "metadata.bin",
       "M2S2" + u64le(1) + u32le(1) + u32le(9) + R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"snapshot text with white space", "metadata.bin", "M2S2" + u64le(1) + u32le(1) + u32le(5) + " {} \n", nullptr},
      {"old snapshot without properties", "metadata.bin",
       "M2S1" + u64le(1) + u32le(1) + u32le(16) + R"({"document":"d"})",
       "missing field `properties` at line 1 column 16"},
      {"old snapshot", "metadata.bin",
       "M2S1" + u64le(1) + u32le(1) + u32le(37) + R"({"properties":{"a":1},"document":"d"})", nullptr},
      {"docs container of 4 bytes", "metadata.docs.zst", "M2DZ", "corrupt docs container in {dir}/metadata.docs.zst: too short"},
      {"docs codec 2", "metadata.docs.zst", std::string("M2DZ") + '\2' + doc_block,
       "unsupported docs codec 2 in {dir}/metadata.docs.zst"},
      {"docs payload not zstd", "metadata.docs.zst", std::string("M2DZ") + '\1' + doc_block, "Unknown frame descriptor"},
      {"docs without container, not zstd", "metadata.docs.zst", "garbage!", "Unknown frame descriptor"},
      {"docs block of another magic", "metadata.docs.zst", docs_container("M2D0" + u64le(0)),
       "invalid docs magic in {dir}/metadata.docs.zst: expected [77, 50, 68, 49], found [77, 50, 68, 48]"},
      {"docs block shorter than 4", "metadata.docs.zst", docs_container("M2"), "failed to fill whole buffer"},
      {"docs block shorter than 12", "metadata.docs.zst", docs_container("M2D1" + u64le(0).substr(0, 3)),
       "failed to fill whole buffer"},
      {"document cut short", "metadata.docs.zst", docs_container(doc_block.substr(0, doc_block.size() - 1)),
       "failed to fill whole buffer"},
      {"document not UTF-8", "metadata.docs.zst",
       docs_container(std::string("M2D1") + u64le(1) + u32le(1) + u32le(3) + "a\xff" + "b"),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"document ends inside a character", "metadata.docs.zst",
       docs_container(std::string("M2D1") + u64le(1) + u32le(1) + u32le(2) + "a\xe2"),
       "incomplete utf-8 byte sequence from index 1"},
      {"log without magic", "metadata.wal", "M2W", nullptr},
      {"log of another magic", "metadata.wal", std::string("XXXX") + '\0' + u32le(1), nullptr},
      {"log put with bad JSON", "metadata.wal", std::string("M2WA") + '\0' + u32le(1) + u32le(2) + "{]" + '\0',
       "key must be a string at line 1 column 2"},
      {"log put with bad document", "metadata.wal",
       std::string("M2WA") + '\0' + u32le(1) + u32le(2) + "{}" + '\1' + u32le(1) + "\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    // Each case writes only the one damaged file, in a fresh directory, so no other file affects
    // the result.
    write_bytes(dir.file(d.file), d.bytes);
    const Status s = open_status(dir);
    if (d.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().text();
      continue;
    }
    ASSERT_FALSE(s.ok());
    std::string expected = d.error;
    // Only the first "{dir}" is replaced; every message in the table has at most one.
    if (const size_t at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path());
    EXPECT_EQ(s.error().text(), expected);
  }
}

TEST(MetadataFiles, OldSnapshotLayoutIsReadAndDocumentsFileWins) {
  TempDir dir;
  const std::string r1 = R"({"properties":{"a":1},"document":"old"})";
  const std::string r2 = R"({"document":null,"properties":{"b":2.0}})";
  write_bytes(dir.file("metadata.bin"), "M2S1" + u64le(2) + u32le(1) + u32le(static_cast<uint32_t>(r1.size())) + r1 +
                                            u32le(2) + u32le(static_cast<uint32_t>(r2.size())) + r2);
  write_bytes(dir.file("metadata.docs.zst"),
              docs_container(std::string("M2D1") + u64le(2) + u32le(1) + u32le(3) + "new" + u32le(8) + u32le(0)));
  MetadataStore s = open_store(dir);
  // The file's document replaces the snapshot's "old". Slot 2's null document stays absent, and
  // slot 8 appears with only its empty document.
  EXPECT_EQ(describe(s.entries()), "1: a=1 doc:new\n2: b=2.0 nodoc\n8: doc:\n");
}

TEST(MetadataFiles, LogRecordOfUnknownTypeEndsReplayAndKeepsTheIndexFile) {
  TempDir dir;
  {
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(1, meta(R"({"a": 1})")).ok());
    ASSERT_TRUE(s.delete_slot(1).ok());
    ASSERT_TRUE(s.put(2, meta(R"({"a": 2})")).ok());
    ASSERT_TRUE(s.flush().ok());
  }
  // The type byte 7 comes right after the magic, so replay stops before applying any record.
  const std::string later = std::string("M2WA") + '\7' + '\0' + u32le(2) + u32le(2) + "{}" + '\0';
  write_bytes(dir.file("metadata.wal"), later);
  MetadataStore s = open_store(dir);
  EXPECT_EQ(describe(s.entries()), "2: a=2 nodoc\n");
  EXPECT_FALSE(s.wal_has_records());
  // Because no record was applied, the index is loaded with the emptied list left by deleting slot
  // 1.
  EXPECT_TRUE(has_empty_list(s.index()));  // loaded, not rebuilt
}

// ---- mended faults ----------------------------------------------------------

TEST(MetadataFaults, TornLastLogRecordIsReplayedUpToItWithAWarning) {
  TempDir dir;
  {
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(1, meta(R"({"a": 1})")).ok());
    ASSERT_TRUE(s.put(2, meta(R"({"b": 2})", "doc")).ok());
  }
  const std::string wal = read_bytes(dir.file("metadata.wal"));
  // The first record is magic 4 + type 1 + slot 4 + length 4 + JSON 7 + document flag 1 = 21
  // bytes, so every cut from 22 up to one byte short lies inside the second record.
  const size_t first_record_end = 4 + 1 + 4 + 4 + 7 + 1;
  // Every cut inside the second record.
  for (size_t cut = first_record_end + 1; cut < wal.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_bytes(dir.file("metadata.wal"), wal.substr(0, cut));
    ::testing::internal::CaptureStderr();
    // stderr is captured to check the exact warning, which names the byte where the torn record
    // starts.
    Result<MetadataStore> s = MetadataStore::open(dir.file("metadata.bin"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(describe(s->entries()), "1: a=1 nodoc\n");
    EXPECT_EQ(err, "WARNING: " + dir.file("metadata.wal") + " ends in a record cut short at byte " +
                       std::to_string(first_record_end) +
                       " (an append was interrupted); replayed the 1 records before it and ignored the rest\n");
  }
  // The next append goes where the torn record began, so it is not read as
  // that record's continuation at the following open.
  {
    MetadataStore s = open_store(dir);
    // The log here is the one cut one byte short. This put must land at byte 21, replacing the
    // torn bytes.
    ASSERT_TRUE(s.put(3, meta(R"({"c": 3})")).ok());
  }
  ::testing::internal::CaptureStderr();
  MetadataStore s = open_store(dir);
  // No warning: the log now ends in whole records.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(describe(s.entries()), "1: a=1 nodoc\n3: c=3 nodoc\n");
}

TEST(MetadataFaults, RecordsAreNeverAppendedWhereReplayCannotSeeThem) {
  struct Case {
    const char* name;
    std::string existing;
  };
  // In each case, appending after the existing bytes would leave the new record where replay
  // cannot reach it. The unknown type 5 follows a delete of slot 8, and replay stops at it.
  const Case cases[] = {
      {"empty log", ""},
      {"log cut inside its magic", "M2"},
      {"log of another format", "something else"},
      {"log ending in a record of unknown type", std::string("M2WA") + '\1' + u32le(8) + '\5' + "rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("metadata.wal"), c.existing);
    {
      MetadataStore s = open_store(dir);
      ASSERT_TRUE(s.put(4, meta(R"({"k": "v"})")).ok());
      // The log starts over with its magic, so the reopen reads the put.
      EXPECT_EQ(read_bytes(s.wal_path()).substr(0, 4), "M2WA");
    }
    MetadataStore s = open_store(dir);
    EXPECT_EQ(describe(s.entries()), "4: k=\"v\" nodoc\n");
  }
}

TEST(MetadataFaults, StaleIndexFileIsRebuilt) {
  TempDir dir;
  std::string old_index;
  {
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(0, meta(R"({"c": "a"})")).ok());
    ASSERT_TRUE(s.put(1, meta(R"({"c": "b"})")).ok());
    ASSERT_TRUE(s.flush().ok());
    old_index = read_bytes(s.index_path());
    // Renumbering, then a flush that stops after the snapshot (the index's
    // temporary file cannot be created).
    MetadataEntries renumbered;
    renumbered[0] = *s.get(1);
    ASSERT_TRUE(s.remap_slots(std::move(renumbered)).ok());
    // A directory at the temporary index path makes the flush fail after the snapshot is written,
    // leaving metadata.idx from before the renumbering.
    ASSERT_TRUE(create_dir_all(dir.file("metadata.idx.tmp")).ok());
    ASSERT_FALSE(s.flush().ok());
    EXPECT_TRUE(s.dirty());
  }
  {
    MetadataStore s = open_store(dir);
    EXPECT_EQ(describe(s.entries()), "0: c=\"b\" nodoc\n");
    // The old index names slot 1, which no longer has properties, so open rebuilds.
    EXPECT_EQ(s.index(), MetadataIndex::build(s.entries()));
  }
  // The pre-renumbering index put back, older than the snapshot.
  write_bytes(dir.file("metadata.idx"), old_index);
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  // The restored index is given a modification time far older than the snapshot's.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("metadata.idx").c_str(), times, 0), 0);
  {
    MetadataStore s = open_store(dir);
    EXPECT_EQ(s.index(), MetadataIndex::build(s.entries()));
  }
  // Even when not older, an index naming slots without properties is stale.
  write_bytes(dir.file("metadata.idx"), old_index);
  {
    MetadataStore s = open_store(dir);
    EXPECT_EQ(s.index(), MetadataIndex::build(s.entries()));
  }
}

TEST(MetadataFaults, UnusableIndexFileIsRebuilt) {
  TempDir dir;
  {
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(0, meta(R"({"c": "a", "n": 2})")).ok());
    ASSERT_TRUE(s.put(1, meta(R"({"c": "a", "n": 3})")).ok());
    ASSERT_TRUE(s.put(2, meta(R"({"c": "z"})")).ok());
    // Deleting slot 2 leaves the emptied "s:z" list in the saved file, which marks it as loaded
    // when used.
    ASSERT_TRUE(s.delete_slot(2).ok());
    ASSERT_TRUE(s.flush().ok());
  }
  const std::string good = read_bytes(dir.file("metadata.idx"));
  MetadataIndex unsorted;
  unsorted.values["c"]["s:a"] = {1, 0};
  MetadataIndex duplicated;
  duplicated.numbers["n"][number_key(2.0)] = {0, 0};
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first 12 bytes are magic and the first block length, so a 30-byte cut ends inside block 1.
  // A declared length of 2^40 exceeds the file. A hand-built list given as {1, 0} is out of order,
  // and one given as {0, 0} has a duplicate.
  const Case cases[] = {
      {"wrong magic", "M2IY" + good.substr(4)},
      {"cut inside block 1", good.substr(0, 30)},
      {"cut inside block 2", good.substr(0, good.size() - 3)},
      {"block length beyond the file", "M2IX" + u64le(1ull << 40) + good.substr(12)},
      {"posting list not ascending", encode_metadata_index(unsorted)},
      {"posting list with a duplicate", encode_metadata_index(duplicated)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir.file("metadata.idx"), c.bytes);
    MetadataStore s = open_store(dir);
    EXPECT_EQ(s.index(), MetadataIndex::build(s.entries()));
  }
  write_bytes(dir.file("metadata.idx"), good);
  // With the good file back, the loaded index, emptied list included, is used again.
  EXPECT_TRUE(has_empty_list(open_store(dir).index()));
}

TEST(MetadataFaults, FailedRemovalsAreReported) {
  // A directory in place of the file makes unlink fail with something other
  // than "not found".
  {
    SCOPED_TRACE("metadata.docs.zst");
    TempDir dir;
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(1, meta(R"({"a": 1})")).ok());
    // The store has no documents, so flush tries to remove the documents file. The directory makes
    // that fail, the flush reports it and the store stays dirty.
    ASSERT_TRUE(create_dir_all(dir.file("metadata.docs.zst/x")).ok());
    const Status st = s.flush();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "Is a directory (os error 21)");
    EXPECT_TRUE(s.dirty());
  }
  {
    SCOPED_TRACE("metadata.wal at flush");
    TempDir dir;
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(1, meta(R"({"a": 1})")).ok());
    // The log is deleted and a non-empty directory takes its place, so the removal that flush
    // performs on the log fails.
    ASSERT_TRUE(remove_file_if_exists(s.wal_path()).ok());
    ASSERT_TRUE(create_dir_all(dir.file("metadata.wal/x")).ok());
    const Status st = s.flush();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "Is a directory (os error 21)");
    EXPECT_TRUE(s.dirty());
  }
  {
    SCOPED_TRACE("metadata.wal at renumbering");
    TempDir dir;
    MetadataStore s = open_store(dir);
    ASSERT_TRUE(s.put(1, meta(R"({"a": 1})")).ok());
    ASSERT_TRUE(remove_file_if_exists(s.wal_path()).ok());
    ASSERT_TRUE(create_dir_all(dir.file("metadata.wal/x")).ok());
    MetadataEntries renumbered;
    renumbered[0] = *s.get(1);
    // Renumbering must remove the log; when it cannot, wal_has_records stays true and the
    // following flush fails too.
    const Status st = s.remap_slots(std::move(renumbered));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "Is a directory (os error 21)");
    EXPECT_TRUE(s.wal_has_records());
    EXPECT_FALSE(s.flush().ok());
  }
}

TEST(MetadataFaults, OldSlotRecordsNeverReachANewAppend) {
  // The log names old slots when renumbering cannot remove it; the next
  // append first empties it, so a reopen sees only new-slot records.
  TempDir dir;
  MetadataStore s = open_store(dir);
  ASSERT_TRUE(s.put(5, meta(R"({"a": 1})")).ok());
  // Make the removal fail once: a hard-to-remove log is simulated by a
  // directory, swapped back for the file afterwards.
  const std::string wal = read_bytes(s.wal_path());
  ASSERT_TRUE(remove_file_if_exists(s.wal_path()).ok());
  ASSERT_TRUE(create_dir_all(dir.file("metadata.wal/x")).ok());
  MetadataEntries renumbered;
  renumbered[0] = *s.get(5);
  ASSERT_FALSE(s.remap_slots(std::move(renumbered)).ok());
  // The directory is taken away and the old log, naming slot 5, is put back where the failed
  // renumbering left it.
  ASSERT_TRUE(remove_tree_if_exists(s.wal_path()).ok());
  write_bytes(s.wal_path(), wal);
  ASSERT_TRUE(s.put(1, meta(R"({"b": 2})")).ok());
  const std::string expected = std::string("M2WA") + '\0' + u32le(1) + u32le(7) + R"({"b":2})" + '\0';
  // Only the new record, after a fresh magic, may be in the log; the slot 5 record is gone.
  EXPECT_EQ(read_bytes(s.wal_path()), expected);
}

}  // namespace
}  // namespace mivo
