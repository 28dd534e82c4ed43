// ivf.bin: golden bytes of a small index, every decoding and consistency
// error with its text (a damaged count never allocates), and the engine's
// open step: missing, damaged, stale and kept files.
#include "storage/ivf/ivf_index.h"

#include <gtest/gtest.h>

#include "common/coding.h"
#include "common/file.h"
#include "storage/storage_backend.h"
#include "test_support.h"

namespace mivo {
namespace {

// Two clusters in two dimensions over three slots: slot 0 is in cluster 1, slot 1 is in no cluster
// (0xFFFFFFFF), and slot 2 is in cluster 0, so each list holds exactly the slots that name it.
IvfIndex small_index() {
  IvfIndex ix;
  ix.dim = 2;
  ix.n_clusters = 2;
  ix.centroids = {1.0f, 0.0f, 0.0f, -2.0f};
  ix.slot_to_list = {1, 0xFFFFFFFFu, 0};
  ix.lists = {{2}, {0}};
  return ix;
}

// Renders bytes as uppercase two-digit hex pairs joined by single spaces, so a golden mismatch
// shows which byte differs.
std::string hex(std::string_view bytes) {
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

TEST(IvfFile, GoldenBytes) {
  EXPECT_EQ(hex(small_index().encode()),
            "4D 49 56 46 "                                        // "MIVF"
            "04 00 00 00 00 00 00 00 "                            // 4 centroid values
            "00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 C0 "    // 1, 0, 0, -2
            "02 00 00 00 00 00 00 00 "                            // dim 2
            "02 00 00 00 00 00 00 00 "                            // 2 clusters
            "03 00 00 00 00 00 00 00 01 00 00 00 FF FF FF FF 00 00 00 00 "  // slot_to_list
            "02 00 00 00 00 00 00 00 "                            // 2 lists
            "01 00 00 00 00 00 00 00 02 00 00 00 "                // [2]
            "01 00 00 00 00 00 00 00 00 00 00 00");               // [0]
  // Decoding stops after the last list, so extra bytes after a valid index still give back an
  // equal index.
  Result<IvfIndex> back = IvfIndex::decode(small_index().encode() + "trailing bytes are ignored");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, small_index());
}

// Every cut from zero bytes up to one short of the whole file must fail, so no field may be read
// past the end of the data.
TEST(IvfFile, EveryShorterPrefixFails) {
  const std::string good = small_index().encode();
  for (size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(IvfIndex::decode(std::string_view(good).substr(0, len)).ok()) << "len=" << len;
  }
}

TEST(IvfFile, DamagedFilesAreRefusedWithTheirReason) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* text;
  };
  std::vector<Row> rows;
  rows.push_back({"3 bytes", "MIV", "invalid IVF file magic"});
  rows.push_back({"other magic", "MIVG" + small_index().encode().substr(4), "invalid IVF file magic"});
  {
    std::string b = "MIVF";
    // Only the magic and this count are present, so the decoder has to compare the count with the
    // remaining bytes before it reserves space for the values.
    put_u64(b, uint64_t{1} << 60);  // a count no file could fill must not allocate
    rows.push_back({"centroid count beyond the file", b, "ivf.bin: centroids: the file ends early"});
  }
  {
    IvfIndex ix = small_index();
    std::string b = ix.encode();
    // The list count sits after the slot table; inflate it.
    const size_t at = 4 + 8 + 16 + 8 + 8 + 8 + 12;
    store_u64(b.data() + at, uint64_t{1} << 62);
    rows.push_back({"list count beyond the file", b, "ivf.bin: lists: the file ends early"});
  }
  {
    IvfIndex ix = small_index();
    // With three values where k x dim asks for 2 x 2, the file ends cleanly but does not match its
    // own shape.
    ix.centroids.pop_back();
    rows.push_back({"centroids not k x dim", ix.encode(), "ivf.bin: centroids: expected 2 x 2 values, found 3"});
  }
  {
    IvfIndex ix = small_index();
    ix.dim = uint64_t{1} << 62;  // k x dim wraps past 2^64
    rows.push_back({"k x dim overflows", ix.encode(),
                    "ivf.bin: centroids: expected 2 x 4611686018427387904 values, found 4"});
  }
  {
    IvfIndex ix = small_index();
    ix.lists.pop_back();
    rows.push_back({"fewer lists than clusters", ix.encode(), "ivf.bin: lists: expected 2 lists, found 1"});
  }
  {
    IvfIndex ix = small_index();
    // Cluster 2 equals n_clusters and is refused, while slot 1's 0xFFFFFFFF in the valid index
    // decodes, so that marker is accepted as no cluster.
    ix.slot_to_list[1] = 2;
    rows.push_back({"slot names no cluster", ix.encode(),
                    "ivf.bin: slot_to_list[1]: expected a cluster below 2, found 2"});
  }
  {
    IvfIndex ix = small_index();
    // A slot past the three-entry table gives the same message as a slot of another cluster.
    ix.lists[0] = {7};
    rows.push_back({"listed slot past the slot table", ix.encode(),
                    "ivf.bin: list 0: expected slots of cluster 0, found slot 7"});
  }
  {
    IvfIndex ix = small_index();
    // Slot 0 maps to cluster 1 in slot_to_list, so listing it under cluster 0 contradicts the
    // table.
    ix.lists[0] = {0};
    rows.push_back({"listed slot of another cluster", ix.encode(),
                    "ivf.bin: list 0: expected slots of cluster 0, found slot 0"});
  }
  {
    IvfIndex ix = small_index();
    // All slots map to cluster 0 and list 1 is empty; list 0 is written as 2 then 1 so that only
    // the order is wrong.
    ix.slot_to_list = {0, 0, 0};
    ix.lists = {{2, 1}, {}};
    rows.push_back({"list not ascending", ix.encode(), "ivf.bin: list 0: expected ascending slots, found 2 before 1"});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<IvfIndex> got = IvfIndex::decode(r.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), r.text);
  }
}

TEST(IvfOpen, MissingDamagedStaleAndKeptFiles) {
  struct Row {
    const char* name;
    std::optional<std::string> file;
    uint64_t pool_slots;
    bool kept;
    bool removed;
    std::string warning;  // with <path> for the file's path
  } rows[] = {
      {"missing", std::nullopt, 3, false, false, ""},
      {"matching slot count", small_index().encode(), 3, true, false, ""},
      {"stale slot count", small_index().encode(), 5, false, true,
       "WARNING: ivf.bin references 3 slots but id_pool has 5; dropping stale IVF index from a previous "
       "compaction.\n"},
      {"damaged", std::string("MIV"), 3, false, false,
       "WARNING: <path> cannot be used (invalid IVF file magic); the collection opens without an IVF index. "
       "Rebuild it with create_coarse_index().\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Fresh directories for each row keep one row's ivf.bin from leaking into the next.
    test::ScratchDir dir, remote;
    LocalStorageBackend backend(remote.path());
    if (r.file) {
      ASSERT_TRUE(write_file(dir.file("ivf.bin"), *r.file).ok());
      // The backend copy is written as well, so a stale index can be checked as deleted in both
      // places.
      ASSERT_TRUE(backend.put("ivf.bin", *r.file).ok());
    }
    // Warnings go to stderr and are compared in full; the missing and matching rows expect no
    // output.
    testing::internal::CaptureStderr();
    const std::optional<IvfIndex> got = load_ivf_at_open(dir.path(), backend, r.pool_slots);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.has_value(), r.kept);
    std::string expected = r.warning;
    // The damaged-file warning names the real file path, which changes with each scratch
    // directory, so the six-character "<path>" marker is swapped for it.
    if (const size_t at = expected.find("<path>"); at != std::string::npos) {
      expected.replace(at, 6, dir.file("ivf.bin"));
    }
    EXPECT_EQ(err, expected);
    if (r.file) {
      EXPECT_EQ(path_exists(dir.file("ivf.bin")), !r.removed);
      EXPECT_EQ(backend.exists("ivf.bin"), !r.removed);
    }
  }
}

// An index with no slots is kept even though the pool has 1000 slots, unlike the stale row, where
// 3 slots against 5 drop the file.
TEST(IvfOpen, EmptySlotTableIsKeptWhateverThePoolHolds) {
  test::ScratchDir dir;
  LocalStorageBackend backend(dir.path());
  IvfIndex ix = small_index();
  ix.slot_to_list.clear();
  ix.lists = {{}, {}};
  ASSERT_TRUE(write_file(dir.file("ivf.bin"), ix.encode()).ok());
  EXPECT_TRUE(load_ivf_at_open(dir.path(), backend, 1000).has_value());
}

}  // namespace
}  // namespace mivo
