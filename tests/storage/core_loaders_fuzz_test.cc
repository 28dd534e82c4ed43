// Feeds random and mutated bytes to every loader of the durable core: log
// replay, segment files, compaction_state.json and live_ids.bin. Each starts
// from small valid files, tries every truncated prefix, then runs seeded
// mutation rounds (bit flips, overwritten bytes, splices, inflated length
// fields, appended garbage). A loader must return a value or an error; the
// sanitizer build judges everything else (reads out of bounds, overflows,
// huge allocations from a damaged count).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/crc32.h"
#include "quantizer/prod.h"
#include "storage/compaction_state.h"
#include "storage/core_test_util.h"
#include "storage/id_pool.h"
#include "storage/id_pool_file.h"
#include "storage/segment.h"
#include "storage/wal_entry.h"
#include "storage/wal_reader.h"
#include "storage/wal_writer.h"

namespace mivo {
namespace {

constexpr uint64_t kSeed = 20261212;

void mutate(std::string& b, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 7) {
      case 0:  // flip one bit
        if (!b.empty()) b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
        break;
      case 1:  // overwrite a byte
        if (!b.empty()) b[at] = static_cast<char>(rng());
        break;
      case 2:  // cut
        b.resize(at);
        break;
      case 3: {  // inflate a length field: a large u64 or u32 at a random spot
        std::string big;
        if (rng() % 2) {
          put_u64(big, rng() % 3 == 0 ? UINT64_MAX : (uint64_t{1} << (rng() % 64)));
        } else {
          put_u32(big, rng() % 2 ? UINT32_MAX : static_cast<uint32_t>(1u << (rng() % 32)));
        }
        if (at + big.size() <= b.size()) b.replace(at, big.size(), big);
        break;
      }
      case 4: {  // splice a piece of another valid file in
        const std::string& other = corpus[rng() % corpus.size()];
        if (other.empty()) break;
        const size_t from = rng() % other.size();
        const size_t n = 1 + rng() % (other.size() - from);
        b.insert(std::min(at, b.size()), other.substr(from, n));
        break;
      }
      case 5: {  // append garbage
        const size_t n = rng() % 32;
        for (size_t i = 0; i < n; ++i) b.push_back(static_cast<char>(rng()));
        break;
      }
      case 6:  // duplicate a tail
        b += b.substr(at);
        break;
    }
  }
}

// Recomputes the CRC of every whole frame (length of `len_size` bytes, body,
// u32 CRC) from `at` on, so mutants also reach the checks behind the CRC.
void refix_crcs(std::string& b, size_t at, size_t len_size) {
  while (at + len_size <= b.size()) {
    const uint64_t len = len_size == 8 ? load_u64(b.data() + at) : load_u32(b.data() + at);
    if (len > b.size() || at + len_size + len + 4 > b.size()) return;
    store_u32(b.data() + at + len_size + len, crc32_ieee(b.data() + at, len_size + len));
    at += len_size + len + 4;
  }
}

using Refix = void (*)(std::string&);

// Runs `load` on every prefix of every valid input and on `rounds` mutants,
// half of which get their CRCs made valid again by `refix` when one is given.
template <class Load>
void fuzz(const std::vector<std::string>& corpus, int rounds, Load&& load, Refix refix = nullptr) {
  for (size_t k = 0; k < corpus.size(); ++k) {
    for (size_t len = 0; len <= corpus[k].size(); ++len) {
      SCOPED_TRACE("input " + std::to_string(k) + " prefix " + std::to_string(len));
      load(std::string_view(corpus[k]).substr(0, len));
    }
  }
  std::mt19937_64 rng(kSeed);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(kSeed) + " round " + std::to_string(round));
    std::string bytes = corpus[rng() % corpus.size()];
    mutate(bytes, rng, corpus);
    if (refix != nullptr && rng() % 2 == 0) refix(bytes);
    load(bytes);
  }
}

// ---- wal.log ----------------------------------------------------------------------

std::string wal_frame(const WalEntryPacked& e, bool crc) {
  std::string pl;
  encode_wal_payload(e, pl);
  std::string f;
  put_u64(f, pl.size());
  f += pl;
  if (crc) put_u32(f, crc32_ieee(f.data(), f.size()));
  return f;
}

std::vector<std::string> wal_corpus() {
  WalEntryPacked live{"v1", std::string(6, '\x5a'), "\x01\x02", 0.5f, 1.0f, "{\"a\":1}", false, ""};
  WalEntryPacked del{"v1", "", "", 0, 0, "{}", true, ""};
  WalEntryPacked uni{"\xc3\xa9t\xc3\xa9", std::string(6, '\x07'), "\xff\x00", 2, 3, "{}", false, ""};
  WalEntryPacked raw = live;
  raw.raw_vector = std::string(12, '\x33');
  std::string v6 = std::string("MVWV\x06\0\0\0", 8) + wal_frame(live, true) + wal_frame(del, true) +
                   wal_frame(uni, true) + wal_frame(raw, true);
  // Versions 4 and 5 read the same payloads without their raw-vector field.
  std::string v5 = std::string("MVWV\x05\0\0\0", 8) + wal_frame(live, true) + wal_frame(del, true);
  std::string v4 = std::string("MVWV\x04\0\0\0", 8) + wal_frame(live, false) +
                   wal_frame(del, false);
  return {v6, v5, v4, std::string("MVWV\x06\0\0\0", 8)};
}

TEST(CoreLoadersFuzz, WalReplay) {
  const WalCodeShape shape{16, 6, 2, false};
  const WalCodeShape fast{16, 6, 2, true};
  const WalCodeShape raw{16, 6, 2, false, 12};
  fuzz(wal_corpus(), 20000, [&](std::string_view bytes) {
    for (const WalCodeShape& s : {shape, fast, raw}) {
      auto r = WalReader::from_bytes(bytes, s);
      if (!r.ok()) continue;
      WalEntryPacked e;
      for (int i = 0; i < 64; ++i) {
        auto more = r->next(e);
        if (!more.ok() || !*more) break;
      }
    }
  }, [](std::string& b) { refix_crcs(b, 8, 8); });
}

// The full replay through a file, with the codes unpacked by the quantizer.
TEST(CoreLoadersFuzz, WalReplayFromAFile) {
  testing_util::ScratchDir dir;
  const std::string path = dir.file("wal.log");
  const ProdQuantizer q = ProdQuantizer::new_dense(16, 4, 5);
  ASSERT_EQ(WalCodeShape::of(q).packed_len, 6u);
  fuzz(wal_corpus(), 600, [&](std::string_view bytes) {
    testing_util::write_all_bytes(path, bytes);
    ::testing::internal::CaptureStderr();
    auto r = replay_wal(path, q);
    (void)::testing::internal::GetCapturedStderr();
    if (r.ok()) {
      for (const WalEntry& e : r->entries)
        EXPECT_TRUE(e.deleted ? e.indices.empty() : e.indices.size() == 16);
    }
  }, [](std::string& b) { refix_crcs(b, 8, 8); });
}

// ---- segments and compaction state --------------------------------------------------

TEST(CoreLoadersFuzz, Segment) {
  const std::string current = encode_segment({{"a", false}, {"bc", true}, {"", false}});
  std::string older = std::string("\x01\0\0\0\0\0\0\0", 8);
  put_u32(older, 10);
  put_bytes(older, "z");
  put_u8(older, 1);
  fuzz({current, older, encode_segment({})}, 20000,
       [](std::string_view bytes) { (void)decode_segment(bytes, "seg-00000001.bin"); },
       [](std::string& b) { refix_crcs(b, 12, 4); });
}

TEST(CoreLoadersFuzz, CompactionState) {
  const std::vector<std::string> corpus = {
      compaction_state_to_json({CompactionPhase::prepared,
                                {"seg-00000000.bin", "seg-00000001.bin"},
                                "seg-00000002.bin"}),
      compaction_state_to_json({CompactionPhase::committed, {}, "seg-00000009.bin"}),
      R"({"phase":{"prepared":null},"old_segment_names":["a\u00e9\n"],"new_segment_name":"b"})",
  };
  for (const std::string& text : corpus) ASSERT_TRUE(parse_compaction_state(text).ok()) << text;
  fuzz(corpus, 20000, [](std::string_view bytes) { (void)parse_compaction_state(bytes); });
}

// ---- live_ids.bin ---------------------------------------------------------------------

std::vector<std::string> id_pool_corpus() {
  IdPool dense;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(dense.get_or_insert("id-" + std::to_string(i)).ok());
  dense.remove("id-3");
  IdPool sparse;
  for (const char* id : {"alpha", "", "b\xc3\xa9ta", "gamma"}) EXPECT_TRUE(sparse.get_or_insert(id).ok());
  sparse.remove("gamma");
  IdPool big;
  for (int i = 0; i < 700; ++i) EXPECT_TRUE(big.get_or_insert("user-" + std::to_string(i)).ok());
  std::vector<std::string> out;
  for (const IdPool* p : {&dense, &sparse, &big}) {
    auto f = encode_id_pool(*p);
    EXPECT_TRUE(f.ok());
    out.push_back(*f);
  }
  EXPECT_EQ(out[2].substr(0, 7), "MVID2Z1");
  // The older form: five sequences, no magic.
  std::string legacy;
  put_bytes(legacy, "ab");
  put_u32_seq(legacy, {0, 1});
  put_u64(legacy, 2);
  put_u16(legacy, 1);
  put_u16(legacy, 1);
  put_u64(legacy, 2);
  put_u64(legacy, fnv1a64("a"));
  put_u64(legacy, fnv1a64("b"));
  put_bytes(legacy, std::string("\x01\x00", 2));
  out.push_back(legacy);
  return out;
}

TEST(CoreLoadersFuzz, IdPoolFile) {
  fuzz(id_pool_corpus(), 20000, [](std::string_view bytes) {
    auto r = IdPool::decode(bytes);
    if (!r.ok()) return;
    IdPool pool = std::move(r).value();
    // Use what was loaded the way the engine does.
    for (const auto& [id, slot] : pool.live_entries()) (void)pool.lookup(id);
    for (uint32_t s = 0; s < pool.slot_count() && s < 64; ++s) (void)pool.id_of(s);
    (void)pool.get_or_insert("fresh");
    (void)encode_id_pool(pool);
  });
}

}  // namespace
}  // namespace mivo
