// wal.log: the exact bytes the writer produces (the 64-byte delete), headers
// kept or written, raw-vector records replayed as logged (and older logs
// without them), and replay of damaged logs: each case checks how many
// entries survive, the verdict the engine uses to decide whether to reset the
// log, and the one line printed to standard error. Includes entries whose CRC
// holds but whose code sizes do not fit the quantizer, which must stop replay
// instead of being stored.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/crc32.h"
#include "quantizer/prod.h"
#include "storage/core_test_util.h"
#include "storage/wal_reader.h"
#include "storage/wal_writer.h"

namespace mivo {
namespace {

using namespace std::string_literals;
using testing_util::read_all;
using testing_util::ScratchDir;
using testing_util::write_all_bytes;

// n = 16, MSE width 3: 6 packed bytes and 2 sign bytes per code.
const ProdQuantizer& quantizer() {
  // Function-local statics build each quantizer once and share it across all tests.
  static const ProdQuantizer q = ProdQuantizer::new_dense(16, 4, 11);
  return q;
}
const ProdQuantizer& fast_quantizer() {
  // The fast variant expects 8 packed bytes and 0 or 2 sign bytes, as the fast-mode test and its
  // error text show.
  static const ProdQuantizer q = ProdQuantizer::new_dense_fast(16, 4, 11);
  return q;
}

// Every field depends on i, so entries compare unequal and a lost or swapped entry shows up.
// Indices are taken mod 8 so each fits the 3-bit width. signs defaults to the 2 bytes that a
// 16-entry code needs.
WalEntry live_entry(int i, size_t signs = 2) {
  WalEntry e;
  e.id = "v" + std::to_string(i);
  for (int k = 0; k < 16; ++k) e.indices.push_back(static_cast<uint16_t>((i * 5 + k) % 8));
  e.qjl_signs.assign(signs, static_cast<uint8_t>(0xa0 + i));
  e.gamma = 0.25f * float(i);
  e.norm = 1.5f + float(i);
  e.metadata_json = "{\"k\":" + std::to_string(i) + "}";
  return e;
}

// A delete carries only its id, "{}" as metadata and the deleted flag. Its codes, gamma and norm
// stay empty or zero, which is what keeps the logged entry at 64 bytes.
WalEntry delete_entry(std::string id) {
  WalEntry e;
  e.id = std::move(id);
  e.metadata_json = "{}";
  e.deleted = true;
  return e;
}

// Appends need a quantizer to pack indices, so right after open the Wal is given its own copy of
// q.
Wal open_wal(const std::string& path, const ProdQuantizer& q = quantizer()) {
  auto w = Wal::open(path);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().text());
  Wal wal = std::move(w).value();
  wal.attach_quantizer(std::make_shared<ProdQuantizer>(q));
  return wal;
}

// The payload bytes of an entry with the given fields; without `raw`, in the
// layout of versions 4 and 5.
std::string payload(std::string_view id, std::string_view packed, std::string_view signs,
                    std::string_view meta = "{}", uint8_t deleted = 0,
                    std::optional<std::string_view> raw = std::string_view()) {
  // The field order is id, packed indices, sign bytes, two floats fixed at 0.5 and 2.0, metadata,
  // deleted byte, then the raw-vector field. The default empty raw value still writes its 8-byte
  // length, as version 6 expects. std::nullopt leaves the field out, as in the version 4 and 5
  // layout.
  std::string p;
  put_bytes(p, id);
  put_bytes(p, packed);
  put_bytes(p, signs);
  put_f32(p, 0.5f);
  put_f32(p, 2.0f);
  put_bytes(p, meta);
  put_u8(p, deleted);
  if (raw) put_bytes(p, *raw);
  return p;
}

// The CRC covers the 8-byte length and the payload. Without it, the frame has the CRC-less shape
// used by the version-4 case.
std::string frame(std::string_view pl, bool with_crc = true) {
  std::string f;
  put_u64(f, pl.size());
  f.append(pl);
  if (with_crc) put_u32(f, crc32_ieee(f.data(), f.size()));
  return f;
}

// The header is eight bytes: the magic and a little-endian version.
std::string header(uint32_t version) {
  std::string h = "MVWV";
  put_u32(h, version);
  return h;
}

struct ReplayResult {
  Result<WalReplay> replay;
  std::string stderr_text;
};

// Standard error is captured around replay so each case can check the single line replay prints.
// raw_len 0 enforces no raw-vector length.
ReplayResult replay_file(const std::string& path, const ProdQuantizer& q = quantizer(),
                         uint64_t raw_len = 0) {
  ::testing::internal::CaptureStderr();
  Result<WalReplay> r = Wal::replay(path, q, raw_len);
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

// A version-6 log of four live entries written by the writer, and where each
// entry and payload starts.
struct Log {
  std::string bytes;
  std::vector<size_t> entry, payload, len;
};

// The log starts with the 8-byte header, and each entry spans an 8-byte length, its payload and a
// 4-byte CRC. The scan therefore starts at offset 8 and steps by 8 + len + 4.
Log four_entry_log(const ScratchDir& dir) {
  const std::string path = dir.file("src.log");
  Wal wal = open_wal(path);
  std::vector<WalEntry> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(live_entry(i));
  EXPECT_TRUE(wal.append_batch(entries).ok());
  Log log;
  log.bytes = read_all(path);
  size_t at = 8;
  while (at < log.bytes.size()) {
    const size_t len = load_u64(log.bytes.data() + at);
    log.entry.push_back(at);
    log.payload.push_back(at + 8);
    log.len.push_back(len);
    at += 8 + len + 4;
  }
  EXPECT_EQ(log.entry.size(), 4u);
  return log;
}

// Replaces entry i by a frame around the given payload, with a valid CRC.
void replace_entry(std::string& f, const Log& at, size_t i, const std::string& pl) {
  // Replacing the whole span with a freshly framed payload gives a correct CRC, so only the
  // content checks can reject the entry. Offsets after entry i go stale when the new frame's size
  // differs, so the cases rely only on offsets up to i.
  f.replace(at.entry[i], 8 + at.len[i] + 4, frame(pl));
}

TEST(WalWriter, DeleteEntryIs64Bytes) {
  ScratchDir dir;
  const std::string path = dir.file("wal.log");
  Wal wal = open_wal(path);
  ASSERT_TRUE(wal.append_batch(std::vector<WalEntry>{delete_entry("x")}).ok());
  const std::string file = read_all(path);
  // The 52-byte payload is id length 1 and "x" (9), empty packed and sign fields (16), zero gamma
  // and norm (8), metadata length 2 and "{}" (10), the deleted byte (1), and an empty raw-vector
  // field (8). Adding the 8-byte length 0x34 = 52 and the 4-byte CRC gives 64 bytes.
  const std::string pl = "\x01\0\0\0\0\0\0\0x"s + std::string(16, '\0') + std::string(8, '\0') +
                         "\x02\0\0\0\0\0\0\0{}"s + "\x01"s + std::string(8, '\0');
  ASSERT_EQ(pl.size(), 52u);
  std::string entry = "\x34\0\0\0\0\0\0\0"s + pl;
  put_u32(entry, crc32_ieee(entry.data(), entry.size()));
  EXPECT_EQ(entry.size(), 64u);
  EXPECT_EQ(file, "MVWV\x06\0\0\0"s + entry);
}

TEST(WalWriter, HeaderWrittenOnlyForANewOrEmptyFile) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after_open;
  };
  // Open writes the version-6 header only into a missing or empty file. Foreign bytes and an older
  // header stay as they are, and appends go after them. Each 64-byte delete grows the file by
  // exactly 64, and an empty batch writes nothing.
  const Case cases[] = {
      {"missing", std::nullopt, header(6)},
      {"empty", "", header(6)},
      {"foreign bytes are kept", "NOTAWAL!", "NOTAWAL!"},
      {"version 4 is kept", header(4), header(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".log");
    if (c.before) write_all_bytes(path, *c.before);
    Wal wal = open_wal(path);
    EXPECT_EQ(read_all(path), c.after_open);
    // Appends follow whatever is there.
    ASSERT_TRUE(wal.append_batch(std::vector<WalEntry>{delete_entry("x")}).ok());
    const std::string file = read_all(path);
    EXPECT_EQ(file.substr(0, c.after_open.size()), c.after_open);
    EXPECT_EQ(file.size(), c.after_open.size() + 64);
    ASSERT_TRUE(wal.append_batch(std::vector<WalEntry>{}).ok());
    EXPECT_EQ(read_all(path).size(), c.after_open.size() + 64);
  }
}

TEST(WalWriter, TruncateResetsToTheCurrentHeaderAndAppendsFollowIt) {
  ScratchDir dir;
  const std::string path = dir.file("wal.log");
  write_all_bytes(path, header(4));
  Wal wal = open_wal(path);
  ASSERT_TRUE(wal.append_batch(std::vector<WalEntry>{live_entry(1)}).ok());
  // A version-4 log gets CRC-carrying entries all the same; its header stays.
  const std::string file = read_all(path);
  EXPECT_EQ(file.substr(0, 8), header(4));
  const uint64_t len = load_u64(file.data() + 8);
  ASSERT_EQ(file.size(), 8 + 8 + len + 4);
  // The CRC sits right after the payload, at offset 16 + len, and covers the bytes from offset 8:
  // the length prefix and the payload.
  EXPECT_EQ(load_u32(file.data() + 16 + len), crc32_ieee(file.data() + 8, 8 + len));
  // truncate rewrites the file down to the version-6 header even though the file held version 4,
  // and the already open Wal keeps appending after it.
  ASSERT_TRUE(Wal::truncate(path).ok());
  EXPECT_EQ(read_all(path), header(6));
  ASSERT_TRUE(wal.append_batch(std::vector<WalEntry>{delete_entry("x")}).ok());
  auto r = replay_file(path);
  ASSERT_TRUE(r.replay.ok());
  ASSERT_EQ(r.replay->entries.size(), 1u);
  EXPECT_EQ(r.replay->entries[0], delete_entry("x"));
  EXPECT_EQ(r.replay->end, WalEnd::clean);
}

TEST(WalWriter, EntriesReplayAsWritten) {
  ScratchDir dir;
  const std::string path = dir.file("wal.log");
  std::vector<WalEntry> batch1 = {live_entry(0), delete_entry("v0"), live_entry(2)};
  std::vector<WalEntry> batch2 = {live_entry(3), delete_entry("")};
  {
    Wal wal = open_wal(path);
    ASSERT_TRUE(wal.append_batch(batch1).ok());
    ASSERT_TRUE(wal.append_batch(batch2).ok());
  }
  auto r = replay_file(path);
  ASSERT_TRUE(r.replay.ok()) << r.replay.error().text();
  std::vector<WalEntry> want = batch1;
  want.insert(want.end(), batch2.begin(), batch2.end());
  EXPECT_EQ(r.replay->entries, want);
  EXPECT_EQ(r.replay->end, WalEnd::clean);
  // clean is the one verdict that needs no reset, and it prints nothing.
  EXPECT_FALSE(r.replay->needs_reset());
  EXPECT_EQ(r.stderr_text, "");
}

TEST(WalWriter, BatchLargerThanTheWriteBuffer) {
  ScratchDir dir;
  const std::string path = dir.file("wal.log");
  std::vector<WalEntry> batch;
  for (int i = 0; i < 6; ++i) {
    batch.push_back(live_entry(i));
    // Each metadata string is 1 MiB plus two quotes. The batch therefore exceeds 6 MiB while each
    // entry stays under the 10485760-byte entry limit.
    batch.back().metadata_json = "\"" + std::string(1 << 20, char('a' + i)) + "\"";
  }
  Wal wal = open_wal(path);
  ASSERT_TRUE(wal.append_batch(batch).ok());
  // A later single-entry append must land after all six large entries.
  ASSERT_TRUE(wal.append_batch(std::vector<WalEntry>{live_entry(9)}).ok());
  auto r = replay_file(path);
  ASSERT_TRUE(r.replay.ok());
  ASSERT_EQ(r.replay->entries.size(), 7u);
  EXPECT_EQ(r.replay->entries[5], batch[5]);
  EXPECT_EQ(r.replay->entries[6], live_entry(9));
}

TEST(WalWriter, RefusesAnEntryReplayWouldNotAccept) {
  ScratchDir dir;
  const std::string path = dir.file("wal.log");
  Wal wal = open_wal(path);
  WalEntry big = live_entry(1);
  big.metadata_json.assign(10 * 1024 * 1024, 'm');
  // The logged size of 10485819 is the payload: 10485760 metadata bytes plus 59 for the other
  // fields (id 10, packed 14, signs 10, floats 8, metadata length 8, deleted 1, raw 8). One
  // oversized entry refuses the whole batch, so even v0 is not written and the file still holds
  // only the header.
  Status s = wal.append_batch(std::vector<WalEntry>{live_entry(0), big});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "write of id 'v1' is 10485819 bytes when logged, over the 10485760-byte limit of one "
            "log entry; shorten its metadata or document");
  EXPECT_EQ(read_all(path), header(6));
}

TEST(WalWriter, LiveEntryNeedsExactlyNIndices) {
  ScratchDir dir;
  Wal wal = open_wal(dir.file("wal.log"));
  WalEntry e = live_entry(0);
  e.indices.pop_back();
  // A live entry with 15 indices is not reported through a Status. Packing raises a fatal error,
  // and fatal_text_of returns its text.
  EXPECT_EQ(testing_util::fatal_text_of([&] { (void)wal.append_batch(std::vector<WalEntry>{e}); }),
            "pack_mse_indices: indices.len() must equal quantizer.n (16)");
}

TEST(WalReplay, Headers) {
  ScratchDir dir;
  const std::string entry = frame(payload("a", std::string(6, '\1'), "\1\1"));
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    size_t entries;
    WalEnd end;
    const char* error;  // replay fails with this text
  };
  // Every verdict other than clean asks for a reset, even for a version-5 log whose entries all
  // replay. An empty file or one without MVWV is foreign and yields no entries. A header cut
  // inside its version, or a version outside 4 to 6, fails replay outright. No case prints to
  // standard error.
  const Case cases[] = {
      {"missing file", std::nullopt, 0, WalEnd::clean, nullptr},
      {"header only", header(6), 0, WalEnd::clean, nullptr},
      // An older header must not have this writer's entries appended to it.
      {"version 5 header only", header(5), 0, WalEnd::old_version, nullptr},
      {"version 5 without raw-vector records",
       header(5) + frame(payload("a", std::string(6, '\1'), "\1\1", "{}", 0, std::nullopt)) +
           frame(payload("b", "", "", "{}", 1, std::nullopt)),
       2, WalEnd::old_version, nullptr},
      {"empty file", "", 0, WalEnd::foreign, nullptr},
      {"shorter than the magic", "MVW", 0, WalEnd::foreign, nullptr},
      {"foreign magic", "MVWX" + header(6).substr(4) + entry, 0, WalEnd::foreign, nullptr},
      {"magic and 2 version bytes", "MVWV\x06\0"s, 0, WalEnd::clean, "failed to fill whole buffer"},
      {"version 3", header(3) + entry, 0, WalEnd::clean,
       "Unsupported WAL version 3 (supported: 4\u20136). The WAL format changed; delete wal.log "
       "to start fresh."},
      {"version 7", header(7) + entry, 0, WalEnd::clean,
       "Unsupported WAL version 7 (supported: 4\u20136). The WAL format changed; delete wal.log "
       "to start fresh."},
      {"version 4 without CRCs", header(4) + frame(payload("a", std::string(6, '\1'), "\1\1"), false) +
           frame(payload("b", "", "", "{}", 1), false),
       2, WalEnd::old_version, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".log");
    if (c.bytes) write_all_bytes(path, *c.bytes);
    auto r = replay_file(path);
    EXPECT_EQ(r.stderr_text, "");
    if (c.error) {
      ASSERT_FALSE(r.replay.ok());
      EXPECT_EQ(r.replay.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.replay.ok()) << r.replay.error().text();
    EXPECT_EQ(r.replay->entries.size(), c.entries);
    EXPECT_EQ(r.replay->end, c.end) << wal_end_name(r.replay->end);
    EXPECT_EQ(r.replay->needs_reset(), c.end != WalEnd::clean);
  }
}

TEST(WalReplay, StopsAtTheFirstDamageAndKeepsWhatCameBefore) {
  ScratchDir dir;
  const Log log = four_entry_log(dir);
  // Six packed bytes and two sign bytes fit the quantizer, and the CRC-valid cases shorten or drop
  // one of them.
  const std::string six(6, '\1'), two(2, '\1');
  using Apply = std::function<void(std::string&, const Log&)>;
  struct Case {
    const char* name;
    Apply apply;
    size_t kept;
    WalEnd end;
    std::string line;  // printed to stderr, without its newline; empty: nothing
  };
  // L1 is entry 1's payload length, used in a truncation message. Offset payload[3] + 9 is the
  // second byte of id "v3", just after its 8-byte length, so the flipped entry still decodes and
  // only the CRC rejects it.
  const std::string L1 = std::to_string(log.len[1]);
  // A cut at an entry boundary counts as clean. A cut inside the 8-byte length is a torn tail that
  // prints nothing, while a cut in a payload or a CRC prints its line. A declared length of
  // exactly 10485760 is within the cap and fails only because the file ends; one byte more is
  // refused as damage before anything is read.
  const Case cases[] = {
      {"intact", [](auto&, auto&) {}, 4, WalEnd::clean, ""},
      {"cut at an entry boundary", [](auto& f, auto& at) { f.resize(at.entry[2]); }, 2,
       WalEnd::clean, ""},
      {"cut inside entry 1's length", [](auto& f, auto& at) { f.resize(at.entry[1] + 3); }, 1,
       WalEnd::torn_tail, ""},
      {"cut inside entry 1's payload", [](auto& f, auto& at) { f.resize(at.payload[1] + 5); }, 1,
       WalEnd::torn_tail,
       "WAL entry 1 payload truncated (expected " + L1 +
           " bytes, file ended early); stopping replay at last good entry."},
      {"cut inside entry 2's CRC",
       [](auto& f, auto& at) { f.resize(at.payload[2] + at.len[2] + 2); }, 2, WalEnd::torn_tail,
       "WAL entry 2 CRC truncated (entry payload read but CRC bytes missing); stopping replay at "
       "last good entry."},
      {"flipped byte in entry 3's payload",
       [](auto& f, auto& at) { f[at.payload[3] + 9] ^= 0x40; }, 3, WalEnd::damaged,
       "WAL CRC32 mismatch at entry 3; truncating replay here."},
      {"flipped byte in entry 1's CRC",
       [](auto& f, auto& at) { f[at.payload[1] + at.len[1]] ^= 0x01; }, 1, WalEnd::damaged,
       "WAL CRC32 mismatch at entry 1; truncating replay here."},
      {"entry 1 declares 10485761 bytes",
       [](auto& f, auto& at) { store_u64(f.data() + at.entry[1], 10485761); }, 1,
       WalEnd::damaged,
       "WAL entry 1 declares payload length 10485761 bytes (> 10485760 cap); refusing to "
       "allocate and stopping replay. File is likely corrupt."},
      {"entry 1 declares exactly the cap",
       [](auto& f, auto& at) { store_u64(f.data() + at.entry[1], 10485760); }, 1,
       WalEnd::torn_tail,
       "WAL entry 1 payload truncated (expected 10485760 bytes, file ended early); stopping "
       "replay at last good entry."},
      {"CRC-valid entry 1 with 5 packed bytes",
       [&](auto& f, auto& at) { replace_entry(f, at, 1, payload("v1", six.substr(1), two)); }, 1,
       WalEnd::damaged,
       "WAL entry 1 does not fit this collection's quantizer (packed indices 5 bytes, expected 6; "
       "sign bytes 2, expected 2); stopping replay at last good entry."},
      {"CRC-valid entry 2 with no sign bytes",
       [&](auto& f, auto& at) { replace_entry(f, at, 2, payload("v2", six, "")); }, 2,
       WalEnd::damaged,
       "WAL entry 2 does not fit this collection's quantizer (packed indices 6 bytes, expected 6; "
       "sign bytes 0, expected 2); stopping replay at last good entry."},
      {"CRC-valid live entry 0 without packed indices",
       [&](auto& f, auto& at) { replace_entry(f, at, 0, payload("v0", "", two)); }, 0,
       WalEnd::damaged,
       "WAL entry 0 does not fit this collection's quantizer (packed indices 0 bytes, expected 6; "
       "sign bytes 2, expected 2); stopping replay at last good entry."},
      {"CRC-valid entry 1 with deleted byte 2",
       [&](auto& f, auto& at) { replace_entry(f, at, 1, payload("v1", "", "", "{}", 2)); }, 1,
       WalEnd::damaged,
       "WAL entry 1 could not be decoded as a logged write (deleted flag is 2, expected 0 or 1); "
       "stopping replay at last good entry."},
      {"CRC-valid entry 1 whose id is not UTF-8",
       [&](auto& f, auto& at) { replace_entry(f, at, 1, payload("v\xff", six, two)); }, 1,
       WalEnd::damaged,
       "WAL entry 1 could not be decoded as a logged write (field id is not valid UTF-8); "
       "stopping replay at last good entry."},
      {"CRC-valid entry 1 cut before its deleted byte",
       [&](auto& f, auto& at) {
         std::string pl = payload("v1", six, two);
         // Dropping the last 9 bytes removes the 8-byte empty raw-vector field and the deleted
         // byte, so decoding runs out inside deleted.
         pl.resize(pl.size() - 9);
         replace_entry(f, at, 1, pl);
       },
       1, WalEnd::damaged,
       "WAL entry 1 could not be decoded as a logged write (payload ends inside field deleted); "
       "stopping replay at last good entry."},
      {"CRC-valid entry 1 without its raw-vector field",
       [&](auto& f, auto& at) { replace_entry(f, at, 1, payload("v1", six, two, "{}", 0, std::nullopt)); }, 1,
       WalEnd::damaged,
       "WAL entry 1 could not be decoded as a logged write (payload ends inside field raw_vector); "
       "stopping replay at last good entry."},
      {"bytes after the last field are ignored",
       [&](auto& f, auto& at) { replace_entry(f, at, 3, payload("v3", six, two) + "extra"); }, 4,
       WalEnd::clean, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an unchanged copy of the four-entry log and writes it over the same
    // wal.log.
    std::string bytes = log.bytes;
    c.apply(bytes, log);
    const std::string path = dir.file("wal.log");
    write_all_bytes(path, bytes);
    auto r = replay_file(path);
    ASSERT_TRUE(r.replay.ok()) << r.replay.error().text();
    ASSERT_EQ(r.replay->entries.size(), c.kept);
    // Entry 3 is left out of the comparison because the trailing-bytes case replaces it with a
    // payload whose fields differ from live_entry(3).
    for (size_t i = 0; i < c.kept && i < 3; ++i) EXPECT_EQ(r.replay->entries[i], live_entry(int(i)));
    EXPECT_EQ(r.replay->end, c.end) << wal_end_name(r.replay->end);
    // reason holds the same line that is printed to standard error, where it gets a trailing
    // newline.
    EXPECT_EQ(r.replay->reason, c.line);
    EXPECT_EQ(r.stderr_text, c.line.empty() ? "" : c.line + "\n");
    if (c.kept < 4) {
      // stop_offset is the start of the first entry not kept. replace_entry never moves that
      // offset, because the replaced entry starts there.
      EXPECT_EQ(r.replay->stop_offset, log.entry[c.kept]);
    }
    // Replay reads; it never repairs.
    EXPECT_EQ(read_all(path), bytes);
  }
}

TEST(WalReplay, RawVectorRecordsComeBackAsLoggedAndMustFitTheCollection) {
  ScratchDir dir;
  const std::string path = dir.file("wal.log");
  std::vector<WalEntry> batch = {live_entry(0), live_entry(1), delete_entry("v0")};
  // Each live entry gets six raw bytes, and the delete entry carries none.
  batch[0].raw_vector = {1, 2, 3, 4, 5, 6};
  batch[1].raw_vector = {0xff, 0, 0x80, 0x7f, 0, 9};
  {
    Wal wal = open_wal(path);
    ASSERT_TRUE(wal.append_batch(batch).ok());
  }
  struct Case {
    const char* name;
    uint64_t raw_len;
    size_t kept;
    std::string line;
  };
  // With raw_len 6, the delete entry, which has no raw bytes, still passes. With 5, the 6-byte
  // record of entry 0 already fails, so nothing is kept.
  const Case cases[] = {
      {"records of the collection's length", 6, 3, ""},
      {"no length to check against", 0, 3, ""},
      {"records of another length", 5, 0,
       "WAL entry 0 does not fit this collection's raw vectors (record 6 bytes, expected 5); stopping "
       "replay at last good entry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = replay_file(path, quantizer(), c.raw_len);
    ASSERT_TRUE(r.replay.ok());
    ASSERT_EQ(r.replay->entries.size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(r.replay->entries[i], batch[i]);
    EXPECT_EQ(r.replay->reason, c.line);
  }
}

TEST(WalReplay, DeleteEntriesSkipTheCodeSizeCheck) {
  ScratchDir dir;
  const std::string path = dir.file("wal.log");
  // A delete with 2 packed bytes and 3 sign bytes, sizes the quantizer would refuse for a live
  // entry, still replays, and its indices come back empty.
  write_all_bytes(path, header(6) + frame(payload("a", "zz", "zzz", "{}", 1)));
  auto r = replay_file(path);
  ASSERT_TRUE(r.replay.ok());
  ASSERT_EQ(r.replay->entries.size(), 1u);
  EXPECT_TRUE(r.replay->entries[0].deleted);
  EXPECT_TRUE(r.replay->entries[0].indices.empty());
  EXPECT_EQ(r.replay->end, WalEnd::clean);
}

TEST(WalReplay, FastModeTakesEntriesWithOrWithoutSignBytes) {
  ScratchDir dir;
  const std::string path = dir.file("wal.log");
  Wal wal = open_wal(path, fast_quantizer());
  // One entry has 2 sign bytes and one has none, and both fit the fast quantizer.
  ASSERT_TRUE(wal.append_batch(std::vector<WalEntry>{live_entry(0, 2), live_entry(1, 0)}).ok());
  // A CRC-valid third entry with 8 packed bytes but only 1 sign byte is appended by hand.
  write_all_bytes(path, read_all(path) + frame(payload("v9", std::string(8, '\1'), "\1")));
  auto r = replay_file(path, fast_quantizer());
  ASSERT_TRUE(r.replay.ok());
  ASSERT_EQ(r.replay->entries.size(), 2u);
  EXPECT_EQ(r.replay->entries[1], live_entry(1, 0));
  // Replay keeps the two written entries and stops at the third as damaged.
  EXPECT_EQ(r.replay->end, WalEnd::damaged);
  EXPECT_EQ(r.replay->reason,
            "WAL entry 2 does not fit this collection's quantizer (packed indices 8 bytes, expected "
            "8; sign bytes 1, expected 0 or 2); stopping replay at last good entry.");
}

}  // namespace
}  // namespace mivo
