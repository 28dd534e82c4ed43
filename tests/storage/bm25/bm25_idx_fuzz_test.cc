// Feeds truncated, bit-flipped, spliced, length-inflated and random bytes to
// the bm25.idx loader. Every input must give a value or an error, never a
// crash, an out-of-bounds read or a huge allocation (run under ASan+UBSan);
// an accepted file must keep the index's invariants, so indexing, deleting
// and searching on it never trip an internal check.
#include <gtest/gtest.h>

#include <random>

#include "bm25_test_util.h"
#include "common/coding.h"
#include "storage/bm25/bm25_format.h"
#include "storage/bm25/bm25_index.h"

namespace mivo {
namespace {

using bm25_test::live_ids;
using bm25_test::ScratchDir;

AnalyzerConfig fuzz_config() {
  AnalyzerConfig c;
  c.stopwords = std::vector<std::string>{"the", "of"};
  return c;
}

std::string small_valid_file(const std::string& path) {
  Bm25Index index = Bm25Index::open(path, fuzz_config());
  index.index_document(0, "the quick brown fox");
  index.index_document(3, "brown dogs running");
  index.index_document(7, "fox fox quick");
  EXPECT_TRUE(index.flush().ok());
  Result<std::string> bytes = read_file(path);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

void mutate(std::string& b, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int kinds = 1 + static_cast<int>(rng() % 3);
  for (int m = 0; m < kinds; ++m) {
    switch (rng() % 6) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // overwrite a byte
        if (!b.empty()) b[pick(b.size())] = static_cast<char>(rng());
        break;
      case 2:  // cut the tail
        b.resize(pick(b.size() + 1));
        break;
      case 3: {  // splice a copy of one range over another
        if (b.size() < 2) break;
        const size_t from = pick(b.size()), to = pick(b.size());
        const size_t len = std::min({pick(16) + 1, b.size() - from, b.size() - to});
        b.replace(to, len, b.substr(from, len));
        break;
      }
      case 4: {  // inflate a little-endian u64 (a count or a length)
        if (b.size() < 8) break;
        const size_t at = pick(b.size() - 7);
        const uint64_t values[] = {load_u64(b.data() + at) + 1 + rng() % 4, uint64_t{1} << (rng() % 64),
                                   ~uint64_t{0}, uint64_t{0}};
        store_u64(b.data() + at, values[rng() % 4]);
        break;
      }
      default:  // append random bytes
        for (size_t n = pick(24) + 1; n > 0; --n) b.push_back(static_cast<char>(rng()));
        break;
    }
  }
  // Most length changes fail at the header; half the time make the header
  // agree again so the payload decoder sees the damage.
  if (b.size() >= kBm25HeaderSize && rng() % 2 == 0) store_u64(b.data() + 4, b.size() - kBm25HeaderSize);
}

// Open an accepted file and work on it: its postings must be consistent.
void exercise(const std::string& path, const std::string& bytes, const AnalyzerConfig& config) {
  // A fresh file rather than a truncated one: ext4 writes a truncated file's
  // data back at close, which would make this loop wait on the disk.
  ASSERT_TRUE(remove_file_if_exists(path).ok());
  ASSERT_TRUE(write_file(path, bytes).ok());
  Bm25Index index = Bm25Index::open(path, config);
  const auto ids = live_ids(16);
  (void)index.search("quick brown fox dogs", 5, std::nullopt, ids.lookup());
  std::vector<uint32_t> slots;
  for (const auto& [slot, length] : index.doc_lengths()) slots.push_back(slot);
  for (uint32_t slot : slots) {
    index.index_document(slot, "fox brown");
    (void)index.search("fox", 3, std::nullopt, ids.lookup());
    index.delete_document(slot);
  }
  EXPECT_TRUE(index.postings().empty());
}

TEST(Bm25IdxFuzz, EveryShorterPrefixFails) {
  ScratchDir dir;
  const std::string good = small_valid_file(dir.file("bm25.idx"));
  ASSERT_TRUE(decode_bm25_file(good).ok());
  for (size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(decode_bm25_file(std::string_view(good).substr(0, len)).ok()) << "len=" << len;
    // The same prefix behind a header that agrees with it.
    if (len >= kBm25HeaderSize) {
      std::string cut = good.substr(0, len);
      store_u64(cut.data() + 4, len - kBm25HeaderSize);
      EXPECT_FALSE(decode_bm25_file(cut).ok()) << "len=" << len;
    }
  }
}

TEST(Bm25IdxFuzz, MutatedFilesNeverCrash) {
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  const std::string good = small_valid_file(path);
  const uint64_t seed = 20261212;
  std::mt19937_64 rng(seed);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::string bytes = good;
    mutate(bytes, rng);
    const Result<Bm25FileContents> r = decode_bm25_file(bytes);
    if (!r.ok()) continue;
    ++accepted;
    AnalyzerConfig config;
    if (r->settings) {
      config = *r->settings;
    } else {
      config = bm25_test::plain_config();
    }
    exercise(path, bytes, config);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 0u);
}

TEST(Bm25IdxFuzz, RandomBytesNeverCrash) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 5000; ++round) {
    SCOPED_TRACE(round);
    std::string bytes = "M2BX";
    const size_t n = rng() % 96;
    put_u64(bytes, n);
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 3));
    (void)decode_bm25_file(bytes);
  }
}

}  // namespace
}  // namespace mivo
