// LiveRecordFile: growth by 16384 records, partial tails kept, cuts, records
// that survive a release and reopen, the fatal stop on a missing map, and the
// exact "corrupt store" text of the check against the id pool.
#include "storage/live_record_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/file.h"
#include "quantizer/prod.h"
#include "storage/core_test_util.h"
#include "storage/storage_backend.h"

namespace mivo {
namespace {

using testing_util::ScratchDir;

// 73 is the stride CodeRecordLayout gives a 128-coordinate, 4-bit quantizer (64 index bytes plus
// 9), as StrideFromTheQuantizerShape checks; every byte count below is a record count times it,
// e.g. 16384 * 73 = 1196032 bytes.
constexpr uint64_t kStride = 73;

// A failed open records a non-fatal failure with the error's text and hands back a default
// LiveRecordFile, so the test goes on and fails at its later checks rather than crashing here.
LiveRecordFile open_file(const std::string& path, uint64_t stride = kStride) {
  auto r = LiveRecordFile::open(path, stride);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : LiveRecordFile();
}

// On error the size is all ones, a value no real file size matches, so a failed lookup can never
// pass for an empty file.
uint64_t size_of(const std::string& path) {
  auto r = file_size(path);
  return r.ok() ? *r : ~uint64_t{0};
}

// Returns the slot index push_slot hands out, or all ones on error, so an expected slot number of
// 0 cannot match a failure.
uint64_t push(LiveRecordFile& f) {
  auto r = f.push_slot();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : ~uint64_t{0};
}

// Index bytes are coordinates times bits over eight, rounded up (128 * 3 = 384 bits = 48 bytes; 10
// * 3 = 30 bits = 4 bytes), then one sign byte per eight coordinates unless the flag drops them,
// then 9 bytes: gamma (4), norm (4) and the deleted byte, as the offsets 6, 10 and 14 show.
TEST(CodeRecordLayout, StrideFromTheQuantizerShape) {
  EXPECT_EQ(CodeRecordLayout::of(128, 3, false).stride(), 48u + 16u + 9u);
  EXPECT_EQ(CodeRecordLayout::of(128, 4, true).stride(), 64u + 0u + 9u);
  EXPECT_EQ(CodeRecordLayout::of(ProdQuantizer::new_dense(128, 4, 1)).stride(), 73u);
  EXPECT_EQ(CodeRecordLayout::of(ProdQuantizer::new_dense_fast(128, 4, 1)).stride(), 73u);
  const auto l = CodeRecordLayout::of(10, 3, false);  // 30 bits -> 4 bytes, 2 sign bytes
  EXPECT_EQ(l.gamma_offset(), 6u);
  EXPECT_EQ(l.norm_offset(), 10u);
  EXPECT_EQ(l.deleted_offset(), 14u);
}

// Opening a missing file creates it empty and unmapped; the first push grows it by a whole block
// of 16384 records, and only the push of slot 16384 grows it again.
TEST(LiveRecordFile, MissingFileStartsEmptyAndGrowsBy16384) {
  ScratchDir dir;
  const std::string path = dir.file("live_codes.bin");
  LiveRecordFile f = open_file(path);
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_FALSE(f.has_map());
  EXPECT_EQ(size_of(path), 0u);

  EXPECT_EQ(push(f), 0u);
  EXPECT_EQ(size_of(path), 16384 * kStride);
  EXPECT_EQ(f.capacity(), 16384u);
  // New records read as zeros.
  const uint8_t* r0 = f.record(0);
  EXPECT_TRUE(std::all_of(r0, r0 + kStride, [](uint8_t b) { return b == 0; }));

  for (uint64_t s = 1; s < 16384; ++s) ASSERT_EQ(push(f), s);
  EXPECT_EQ(size_of(path), 16384 * kStride);
  EXPECT_EQ(push(f), 16384u);
  EXPECT_EQ(size_of(path), 32768 * kStride);
  EXPECT_EQ(f.capacity(), 32768u);
  EXPECT_EQ(f.len(), 16385u);
}

// Capacity counts whole records only, so the 3 trailing bytes are neither read nor cut; len starts
// equal to the capacity found on disk.
TEST(LiveRecordFile, PartialTailIsIgnoredAndKept) {
  ScratchDir dir;
  const std::string path = dir.file("f.bin");
  testing_util::write_all_bytes(path, std::string(10 * kStride + 3, '\x07'));
  LiveRecordFile f = open_file(path);
  EXPECT_EQ(f.capacity(), 10u);
  EXPECT_EQ(f.len(), 10u);
  EXPECT_EQ(f.record(9)[kStride - 1], 7);
  EXPECT_EQ(size_of(path), 10 * kStride + 3);
  // A file holding less than one record has no map.
  testing_util::write_all_bytes(dir.file("g.bin"), "abc");
  LiveRecordFile g = open_file(dir.file("g.bin"));
  EXPECT_EQ(g.capacity(), 0u);
  EXPECT_FALSE(g.has_map());
}

// truncate_to sets the file to exactly that many records, and the next push on a full file grows
// from there by 16384 rather than to a multiple of it; cutting to 0 or clearing drops the map, and
// pushing then starts again at slot 0.
TEST(LiveRecordFile, TruncateAndClear) {
  ScratchDir dir;
  const std::string path = dir.file("f.bin");
  LiveRecordFile f = open_file(path);
  for (int i = 0; i < 7; ++i) push(f);
  ASSERT_EQ(f.capacity(), 16384u);

  ASSERT_TRUE(f.truncate_to(5).ok());
  EXPECT_EQ(size_of(path), 5 * kStride);
  EXPECT_EQ(f.capacity(), 5u);
  EXPECT_EQ(f.len(), 5u);
  EXPECT_TRUE(f.has_map());
  EXPECT_EQ(push(f), 5u);  // full again: grows from 5 to 16389
  EXPECT_EQ(f.capacity(), 5u + 16384u);

  ASSERT_TRUE(f.truncate_to(0).ok());
  EXPECT_EQ(size_of(path), 0u);
  EXPECT_FALSE(f.has_map());

  for (int i = 0; i < 3; ++i) push(f);
  ASSERT_TRUE(f.clear().ok());
  EXPECT_EQ(size_of(path), 0u);
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_FALSE(f.has_map());
  EXPECT_EQ(push(f), 0u);
}

TEST(LiveRecordFile, RecordsSurviveFlushReleaseAndReopen) {
  ScratchDir dir;
  const std::string path = dir.file("f.bin");
  {
    LiveRecordFile f = open_file(path);
    // push runs first, so each new slot is mapped before record() is asked for it; record s is
    // filled with the byte s.
    for (uint64_t s = 0; s < 100; ++s) std::memset(f.record(push(f)), int(s), kStride);
    ASSERT_TRUE(f.flush().ok());
    f.unmap();
    EXPECT_FALSE(f.has_map());
    // After a release the next slot maps the file again.
    EXPECT_EQ(push(f), 100u);
    EXPECT_EQ(f.record(42)[0], 42);
    // Drops the block added by the push above, so the reopened file holds exactly the 100 written
    // records.
    ASSERT_TRUE(f.truncate_to(100).ok());
  }
  LiveRecordFile g = open_file(path);
  ASSERT_EQ(g.capacity(), 100u);
  for (uint64_t s = 0; s < 100; ++s) ASSERT_EQ(g.record(s)[kStride - 1], uint8_t(s)) << s;
  // set_len moves only the next slot handed out; the 100 records stay on disk.
  g.set_len(60);
  EXPECT_EQ(push(g), 60u);
}

// Any record() without a map is a fatal stop, and an index one past the mapped records (16384
// after the first block) names both the index and the mapped count.
TEST(LiveRecordFile, ReadingWithoutAMapIsFatal) {
  ScratchDir dir;
  LiveRecordFile f = open_file(dir.file("f.bin"));
  EXPECT_EQ(testing_util::fatal_text_of([&] { f.record(0); }), "mmap not initialized");
  push(f);
  EXPECT_EQ(testing_util::fatal_text_of([&] { f.record(16384); }),
            "record 16384 lies beyond the end of the map (16384 records mapped)");
  f.unmap();
  EXPECT_EQ(testing_util::fatal_text_of([&] { f.record(0); }), "mmap not initialized");
}

// Arguments are directory, file name, slots the id pool references, stride and slots held; it
// passes when held is at least referenced (100 and 250 pass, 99 fails).
TEST(CheckSlotFile, CorruptStoreText) {
  EXPECT_TRUE(check_slot_file("/d", "live_codes.bin", 100, 73, 100).ok());
  EXPECT_TRUE(check_slot_file("/d", "live_codes.bin", 100, 73, 250).ok());
  Status s = check_slot_file("/data/c1", "live_codes.bin", 100, 73, 99);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "corrupt store at /data/c1: live_codes.bin holds 99 slots (7227 bytes) but "
            "live_ids.bin references 100 slots (7300 bytes at 73 bytes/slot). The file was "
            "truncated or lost - restore it from a backup or re-ingest this collection.");
  // 2^62 slots at 8 bytes is 2^65 bytes, beyond u64: the message shows the largest u64 instead of
  // a wrapped product of 0.
  s = check_slot_file("/d", "live_vectors.bin", uint64_t{1} << 62, 8, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "corrupt store at /d: live_vectors.bin holds 3 slots (24 bytes) but live_ids.bin "
            "references 4611686018427387904 slots (18446744073709551615 bytes at 8 bytes/slot). "
            "The file was truncated or lost - restore it from a backup or re-ingest this "
            "collection.");
}

// What the engine's open does for each record file after loading the id
// pool: restore from the backend when the local file is short, then check.
struct RestoreCase {
  const char* name;
  // Records written to the local file before it is opened.
  uint64_t local_records;
  // Records in the backend's copy; nullopt leaves no copy there at all.
  std::optional<uint64_t> backend_records;
  // Whether check_slot_file must accept the file after the restore.
  bool passes;
};

TEST(RestoreSlotFile, ShortLocalFileIsReplacedByALongEnoughCopy) {
  const RestoreCase cases[] = {
      {"local long enough", 100, std::nullopt, true},
      {"local longer than needed", 250, std::nullopt, true},
      {"short, backend copy long enough", 99, 100, true},
      {"short, backend copy longer", 99, 16384, true},
      {"short, backend copy short too", 99, 99, false},
      {"short, no backend copy", 99, std::nullopt, false},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir local, remote;
    LocalStorageBackend backend(remote.path());
    testing_util::write_all_bytes(local.file("live_codes.bin"),
                                  std::string(c.local_records * kStride, 'L'));
    if (c.backend_records) {
      testing_util::write_all_bytes(remote.file("live_codes.bin"),
                                    std::string(*c.backend_records * kStride, 'R'));
    }
    LiveRecordFile f = open_file(local.file("live_codes.bin"));
    // Restore returns ok even when no long-enough copy exists; the shortfall shows up only in the
    // check that follows, against the capacity of the file it may have replaced.
    ASSERT_TRUE(restore_slot_file(backend, local.path(), "live_codes.bin", 100, f).ok());
    Status check = check_slot_file(local.path(), "live_codes.bin", 100, kStride, f.capacity());
    EXPECT_EQ(check.ok(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(check.error().text(),
                "corrupt store at " + local.path() +
                    ": live_codes.bin holds 99 slots (7227 bytes) but live_ids.bin references 100 "
                    "slots (7300 bytes at 73 bytes/slot). The file was truncated or lost - "
                    "restore it from a backup or re-ingest this collection.");
      continue;
    }
    // Only a local file shorter than the 100 referenced slots is replaced; a long-enough one is
    // kept even if the backend has a copy.
    const bool restored = c.local_records < 100;
    // The first byte of the last referenced record tells which copy is now mapped.
    EXPECT_EQ(f.record(99)[0], restored ? 'R' : 'L');
    // A restored file takes the backend copy's full length, 16384 records included, not just the
    // 100 referenced.
    EXPECT_EQ(size_of(local.file("live_codes.bin")),
              (restored ? *c.backend_records : c.local_records) * kStride);
  }
}

}  // namespace
}  // namespace mivo
