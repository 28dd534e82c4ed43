// The sign distances read from the IVF lists' copy against a count over the
// codes' indices, on both bodies: every width they serve (1, 2, 4, 8 bits),
// coordinate counts that leave units and blocks partly filled, and a list
// long enough that the AVX2 body widens its byte counters several times.
#include "storage/ivf/ivf_probe_data.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"

namespace mivo {
namespace {

TEST(IvfProbeData, SignDistancesCountTopBitsThatDisagree) {
  struct Row {
    uint64_t bits;
    uint64_t n;
  } rows[] = {{1, 42}, {1, 1024}, {2, 26}, {2, 1024}, {4, 9}, {4, 1024}, {8, 17}, {8, 512}};
  std::mt19937_64 gen(5);
  for (const Row& row : rows) {
    SCOPED_TRACE("b=" + std::to_string(row.bits) + " n=" + std::to_string(row.n));
    // The Hadamard rotation (for n a power of two) is cheap to make at any n.
    const bool power_of_two = (row.n & (row.n - 1)) == 0;
    const ProdQuantizer q = power_of_two ? ProdQuantizer::new_srht_fast(row.n, row.bits, 1)
                                         : ProdQuantizer::new_dense_fast(row.n, row.bits, 1);
    ASSERT_EQ(q.n, row.n);
    const CodeRecordLayout layout = CodeRecordLayout::of(q);
    const size_t count = 45;  // two blocks, the second partly filled
    std::vector<std::vector<uint16_t>> idx(count, std::vector<uint16_t>(row.n));
    std::vector<uint8_t> records(count * layout.stride(), 0);
    for (size_t s = 0; s < count; ++s) {
      for (auto& x : idx[s]) x = static_cast<uint16_t>(gen() % (1u << row.bits));
      const std::vector<uint8_t> packed = pack_mse_indices(q, idx[s]);
      std::copy(packed.begin(), packed.end(), records.begin() + s * layout.stride());
    }
    IvfIndex ix;
    ix.dim = row.n;
    ix.n_clusters = 1;
    ix.centroids.assign(row.n, 0.0f);
    ix.slot_to_list.assign(count, 0);
    ix.lists.resize(1);
    for (uint32_t s = 0; s < count; ++s) ix.lists[0].push_back(s);
    const auto data = IvfProbeData::make(q, ix, records.data(), count);
    ASSERT_TRUE(data->sign_distances_supported());
    std::vector<uint8_t> signs(row.n);
    for (auto& x : signs) x = static_cast<uint8_t>(gen() & 1);

    std::vector<uint32_t> got(64);
    data->sign_distances(signs, 0, 2, got.data());
    for (size_t s = 0; s < count; ++s) {
      uint32_t want = 0;
      for (size_t j = 0; j < row.n; ++j) want += (idx[s][j] >> (row.bits - 1)) != signs[j] ? 1 : 0;
      EXPECT_EQ(got[s], want) << "slot " << s;
    }
    // The two bodies on the same block.
    if (use_avx2()) {
      const ScanShape& shape = data->layout().shape();
      const unsigned b = static_cast<unsigned>(row.bits);
      uint8_t top = 0;
      for (size_t c = 0; c < shape.unit_coords; ++c) top |= static_cast<uint8_t>(1u << (b * c + b - 1));
      if (shape.nibbles()) top = static_cast<uint8_t>(top | top << 4);
      std::vector<uint8_t> masks(shape.units * shape.unit_bytes);
      for (size_t u = 0; u < shape.units; ++u) {
        std::fill_n(masks.begin() + u * shape.unit_bytes, shape.unit_bytes, static_cast<uint8_t>(gen() & top));
      }
      uint32_t a[32], p[32];
      detail::ivf_sign_distances_avx2(shape, data->layout().block(0), masks.data(), top, a);
      detail::ivf_sign_distances_portable(shape, data->layout().block(0), masks.data(), top, p);
      for (size_t i = 0; i < 32; ++i) EXPECT_EQ(a[i], p[i]) << "code " << i;
    }
  }
}

}  // namespace
}  // namespace mivo
