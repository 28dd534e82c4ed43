// Segment files: exact bytes (the 49-byte file), names and their numbers,
// and the checks of the reader behind compaction recovery: CRCs, counts the
// file cannot hold, the older layout without magic or CRCs.
#include "storage/segment.h"

#include <gtest/gtest.h>

#include "common/coding.h"
#include "common/crc32.h"

namespace mivo {
namespace {

using namespace std::string_literals;

// Turns a decode into one comparable string: "<decoded N>" with the record count on success, or
// else the error text, which names the file passed here.
std::string read_error(std::string_view bytes) {
  auto r = decode_segment(bytes, "seg-00000003.bin");
  return r.ok() ? "<decoded " + std::to_string(r->size()) + ">" : r.error().text();
}

// The 49 bytes break down as follows. The header is 12 bytes: an 8-byte count of 2 plus MVSG.
// Record "a" is a 4-byte length of 10 (8 for the id length, 1 id byte, 1 flag byte), its 10 bytes
// and a 4-byte CRC, 18 in all. Record "bc" has length 11, 19 in all. 12 + 18 + 19 = 49.
TEST(Segment, TwoRecordsMake49Bytes) {
  const std::string file = encode_segment({{"a", false}, {"bc", true}});
  std::string want = "\x02\0\0\0\0\0\0\0MVSG"s;
  std::string r1 = "\x0a\0\0\0"s + "\x01\0\0\0\0\0\0\0a"s + "\0"s;
  // The CRC covers the record's length prefix and body, and it is appended after them.
  put_u32(r1, crc32_ieee(r1.data(), r1.size()));
  std::string r2 = "\x0b\0\0\0"s + "\x02\0\0\0\0\0\0\0bc"s + "\x01"s;
  put_u32(r2, crc32_ieee(r2.data(), r2.size()));
  want += r1 + r2;
  EXPECT_EQ(file, want);
  EXPECT_EQ(file.size(), 49u);
  // With no records, only the 12-byte header is left.
  EXPECT_EQ(encode_segment({}), "\0\0\0\0\0\0\0\0MVSG"s);
}

TEST(Segment, Names) {
  // Numbers are zero-padded to eight digits, and longer numbers widen the name instead of being
  // cut.
  EXPECT_EQ(segment_name(0), "seg-00000000.bin");
  EXPECT_EQ(segment_name(12), "seg-00000012.bin");
  EXPECT_EQ(segment_name(123456789), "seg-123456789.bin");
  struct Case {
    const char* name;
    std::optional<uint64_t> number;
  };
  // Parsing accepts a leading plus sign and any value up to UINT64_MAX. It gives no number for one
  // past that value, for empty digits, a sign alone, a minus, letters, a space, an extra suffix or
  // another prefix.
  const Case cases[] = {
      {"seg-00000007.bin", 7},
      {"seg-+5.bin", 5},
      {"seg-18446744073709551615.bin", UINT64_MAX},
      {"seg-18446744073709551616.bin", std::nullopt},
      {"seg-.bin", std::nullopt},
      {"seg-+.bin", std::nullopt},
      {"seg--1.bin", std::nullopt},
      {"seg-abc.bin", std::nullopt},
      {"seg-1 .bin", std::nullopt},
      {"seg-00000005.bin.tmp", std::nullopt},
      {"seq-00000005.bin", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_segment_number(c.name), c.number);
  }
}

TEST(Segment, ReaderChecks) {
  const std::string good = encode_segment({{"a", false}, {"bc", true}});
  std::string flipped = good;
  // Offset 24 is the 12-byte header plus the 4-byte record length plus the 8-byte id length, which
  // is the first id byte. The changed record still decodes, so only its CRC can catch the change.
  flipped[12 + 4 + 8] ^= 0x01;  // the id byte of the first record
  std::string huge_count = good;
  // Only the count changes. Records 0 and 1 still read, and the reader fails when record 2 would
  // run past the end.
  store_u64(huge_count.data(), UINT64_MAX);
  // Older layout: no magic, records right after the count, no CRCs.
  std::string older = "\x01\0\0\0\0\0\0\0"s + "\x0a\0\0\0"s + "\x01\0\0\0\0\0\0\0a"s + "\x01"s;
  std::string bad_flag = "\x01\0\0\0\0\0\0\0"s + "\x0a\0\0\0"s + "\x01\0\0\0\0\0\0\0a"s + "\x02"s;
  // 0xc3 on its own starts a two-byte UTF-8 sequence that never completes.
  std::string bad_utf8 = "\x01\0\0\0\0\0\0\0"s + "\x0a\0\0\0"s + "\x01\0\0\0\0\0\0\0\xc3"s + "\x00"s;
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;
  };
  // "count only" decodes as the older layout with zero records, while encode_segment of no records
  // writes the 12-byte form. Bytes after the last counted record are never read.
  const Case cases[] = {
      {"whole", good, "<decoded 2>"},
      {"trailing bytes not examined", good + "junk", "<decoded 2>"},
      {"7 bytes", good.substr(0, 7), "segment seg-00000003.bin: 7 bytes, shorter than its 8-byte header"},
      {"count only, older layout with no records", "\0\0\0\0\0\0\0\0"s, "<decoded 0>"},
      {"cut in the last CRC", good.substr(0, good.size() - 1),
       "segment seg-00000003.bin: record 1 of 2 runs past the end of the file"},
      {"flipped id byte", flipped, "segment seg-00000003.bin: CRC32 mismatch at record 0"},
      {"count the file cannot hold", huge_count,
       "segment seg-00000003.bin: record 2 of 18446744073709551615 runs past the end of the file"},
      {"older layout", older, "<decoded 1>"},
      {"deleted byte 2", bad_flag,
       "segment seg-00000003.bin: record 0 is not an id (UTF-8) followed by a deleted flag of 0 "
       "or 1"},
      {"id not UTF-8", bad_utf8,
       "segment seg-00000003.bin: record 0 is not an id (UTF-8) followed by a deleted flag of 0 "
       "or 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.bytes), c.result);
  }
  // The round trip gives back each id and its deleted flag in order.
  auto back = decode_segment(good, "x");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<SegmentRecord>{{"a", false}, {"bc", true}}));
}

}  // namespace
}  // namespace mivo
