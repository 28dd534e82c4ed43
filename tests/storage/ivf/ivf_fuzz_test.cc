// Seeded mutations of a small valid ivf.bin: every truncation, bit flips,
// inflated counts, splices. decode() returns an index or an error, never
// crashes, never allocates from a count the file cannot fill; an index it
// accepts is probed at every width without reading outside it (the
// sanitizer build runs this). A failure prints its round.
#include <gtest/gtest.h>

#include <random>

#include "common/coding.h"
#include "storage/ivf/ivf_build.h"
#include "storage/ivf/ivf_index.h"

namespace mivo {
namespace {

IvfIndex good_index() {
  IvfIndex ix;
  ix.dim = 3;
  ix.n_clusters = 3;
  ix.centroids = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ix.slot_to_list = {0, 1, 2, 0xFFFFFFFFu, 1, 0};
  ix.lists = {{0, 5}, {1, 4}, {2}};
  return ix;
}

TEST(IvfFuzz, MutatedFilesNeverCrash) {
  const std::string good = good_index().encode();
  ASSERT_TRUE(IvfIndex::decode(good).ok());
  for (size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(IvfIndex::decode(std::string_view(good).substr(0, len)).ok()) << "len=" << len;
  }
  std::mt19937_64 rng(20261212);
  const std::vector<float> query{0.3f, -0.2f, 0.9f, 0.1f};
  for (int round = 0; round < 20000; ++round) {
    SCOPED_TRACE(round);
    std::string bytes = good;
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
      for (int i = 0; i < 1 + int(rng() % 4); ++i) bytes[rng() % bytes.size()] ^= char(1 << (rng() % 8));
    } else if (kind == 1) {  // an 8-byte count anywhere set to a large or small value
      const size_t at = 4 + rng() % (bytes.size() - 12);
      store_u64(bytes.data() + at, rng() % 2 ? rng() : rng() % 16);
    } else if (kind == 2) {
      const size_t a = rng() % bytes.size(), b = rng() % bytes.size(), len = rng() % 16;
      for (size_t i = 0; i < len && a + i < bytes.size() && b + i < bytes.size(); ++i) bytes[a + i] = bytes[b + i];
    } else {
      if (rng() % 2) {
        bytes.resize(rng() % bytes.size());
      } else {
        bytes.append(rng() % 40, char(rng()));
      }
    }
    Result<IvfIndex> ix = IvfIndex::decode(bytes);
    if (!ix.ok()) continue;
    for (uint64_t nprobe : {0, 1, 2, 1000}) {
      for (uint32_t s : ivf_probe_candidates(*ix, query, nprobe)) EXPECT_LT(s, ix->slot_to_list.size());
    }
  }
}

}  // namespace
}  // namespace mivo
