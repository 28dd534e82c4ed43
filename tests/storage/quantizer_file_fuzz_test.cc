// Seeded mutation loop over quantizer.bin: any bytes decode to an error or to
// a quantizer that the kernels can use. A quantizer that passes the checks is
// put to work (quantize, dequantize, prepare a query and score the code) so that a gap in the checks shows up
// as a sanitizer report or an internal error here, not at a user's first insert.
#include <gtest/gtest.h>

#include <random>

#include "common/coding.h"
#include "quantizer/query.h"
#include "storage/quantizer_file.h"

namespace mivo {
namespace {

void use(const ProdQuantizer& q) {
  if (q.d == 0 || q.d > 64) return;
  std::vector<float> x(q.d);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * static_cast<float>(i + 1);
  const EncodedVector code = q.quantize(x);
  const std::vector<double> back = q.dequantize(code.indices, code.qjl_signs, code.gamma);
  EXPECT_EQ(back.size(), q.d);
  // Queries are prepared through both stages as well.
  const PreparedQuery prepared = prepare_query(q, back);
  (void)score_ip_encoded(q, prepared, code.indices, code.qjl_signs, code.gamma);
}

void check(std::string_view bytes) {
  Result<ProdQuantizer> r = decode_quantizer_file(bytes, "q.bin");
  if (!r.ok()) {
    EXPECT_FALSE(r.error().text().empty());
    return;
  }
  try {
    use(*r);
  } catch (const InternalError& e) {
    ADD_FAILURE() << "accepted a quantizer the kernels refuse: " << e.what();
  }
}

TEST(QuantizerFileFuzz, TruncationsAndMutations) {
  const std::string seeds[] = {
      encode_quantizer_file(ProdQuantizer::new_srht(5, 3, 1)),
      encode_quantizer_file(ProdQuantizer::new_dense(4, 3, 2)),
      encode_quantizer_file(ProdQuantizer::new_dense_fast(3, 2, 3)),
      encode_quantizer_body(ProdQuantizer::new_srht_fast(2, 2, 4)),
  };
  for (const std::string& good : seeds) {
    check(good);
    for (size_t len = 0; len < good.size(); ++len) {
      SCOPED_TRACE(len);
      check(std::string_view(good).substr(0, len));
    }
  }
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = seeds[round % 4];
    SCOPED_TRACE(round);
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
        case 1: bytes[at] = static_cast<char>(rng()); break;
        case 2:  // a count or dimension made huge or small
          if (at + 8 <= bytes.size()) store_u64(bytes.data() + at, rng() % 2 ? rng() : rng() % 70);
          break;
        case 3: bytes.resize(at); break;
      }
      if (bytes.empty()) break;
    }
    check(bytes);
  }
}

}  // namespace
}  // namespace mivo
