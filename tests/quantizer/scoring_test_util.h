// Helpers shared by the scoring tests: random data, quantizers of every width,
// codes as records, and the text of a fatal stop.
#pragma once

#include "test_support.h"

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/error.h"
#include "common/rng.h"
#include "quantizer/code_record.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"

namespace mivo::scoring_test {

using ::mivo::test::fatal_text;

inline std::vector<double> random_vector(ChaChaRng& rng, size_t d, double scale = 1.0) {
  std::vector<double> v(d);
  for (auto& x : v) x = standard_normal(rng) * scale;
  return v;
}

inline std::vector<double> random_unit(ChaChaRng& rng, size_t d) {
  std::vector<double> v = random_vector(rng, d);
  double norm = 0.0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  for (auto& x : v) x /= norm;
  return v;
}

inline std::vector<float> to_f32(const std::vector<double>& v) {
  return std::vector<float>(v.begin(), v.end());
}

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// A quantizer whose MSE stage codes `index_bits` bits per coordinate.
inline ProdQuantizer quantizer_for(size_t d, uint64_t index_bits, bool fast, bool dense,
                                   uint64_t seed = 7) {
  if (fast) {
    return dense ? ProdQuantizer::new_dense_fast(d, index_bits, seed)
                 : ProdQuantizer::new_srht_fast(d, index_bits, seed);
  }
  return dense ? ProdQuantizer::new_dense(d, index_bits + 1, seed)
               : ProdQuantizer::new_srht(d, index_bits + 1, seed);
}

// quantizer_for, built once per process: building a codebook of many levels
// takes tens of milliseconds, and the tests reuse the same few quantizers.
inline const ProdQuantizer& cached_quantizer(size_t d, uint64_t index_bits, bool fast, bool dense) {
  static std::map<std::tuple<size_t, uint64_t, bool, bool>, ProdQuantizer> cache;
  const auto key = std::make_tuple(d, index_bits, fast, dense);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, quantizer_for(d, index_bits, fast, dense)).first;
  return it->second;
}

// A quantizer of dimension d whose codebook is the one for dimension 64: a
// valid quantizer (ascending levels, 2^index_bits of them) that costs a
// codebook build per width instead of per (width, d). For tests that compare
// scoring roads, which do not care whether the levels are optimal for d.
inline const ProdQuantizer& test_quantizer(size_t d, uint64_t index_bits, bool fast, bool dense) {
  static std::map<std::tuple<size_t, uint64_t, bool, bool>, ProdQuantizer> cache;
  const auto key = std::make_tuple(d, index_bits, fast, dense);
  auto it = cache.find(key);
  if (it == cache.end()) {
    ProdQuantizer q = quantizer_for(d, 1, fast, dense);
    q.mse_quantizer.b = index_bits;
    q.mse_quantizer.centroids = cached_quantizer(64, index_bits, true, true).mse_quantizer.centroids;
    q.b = fast ? index_bits : index_bits + 1;
    it = cache.emplace(key, std::move(q)).first;
  }
  return it->second;
}

// One code as it sits in a record: packed indices, sign bytes (none in fast
// mode), gamma and norm as f32, a deleted byte.
struct Code {
  EncodedVector encoded;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> signs;  // empty in fast mode
  float gamma = 0.0f;
};

inline Code make_code(const ProdQuantizer& q, const std::vector<double>& x) {
  Code c;
  c.encoded = q.quantize(to_f32(x));
  c.packed = pack_mse_indices(q, c.encoded.indices);
  if (!q.fast_mode) c.signs = c.encoded.qjl_signs;
  c.gamma = static_cast<float>(c.encoded.gamma);
  return c;
}

inline void append_record(std::vector<uint8_t>& out, const Code& c, float norm) {
  out.insert(out.end(), c.packed.begin(), c.packed.end());
  out.insert(out.end(), c.signs.begin(), c.signs.end());
  uint8_t tail[9];
  std::memcpy(tail, &c.gamma, 4);
  std::memcpy(tail + 4, &norm, 4);
  tail[8] = 0;
  out.insert(out.end(), tail, tail + 9);
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The kernel levels this processor can run, portable first.
inline std::vector<KernelLevel> levels_here() {
  std::vector<KernelLevel> levels{KernelLevel::portable};
  if (detected_kernel_level() >= KernelLevel::avx2) levels.push_back(KernelLevel::avx2);
  if (detected_kernel_level() >= KernelLevel::avx512) levels.push_back(KernelLevel::avx512);
  return levels;
}

// `count` codes of random unit vectors and their records back to back;
// record i's norm is 1 + i * norm_step.
struct Records {
  std::vector<uint8_t> bytes;
  std::vector<Code> codes;
  size_t stride = 0;
  const uint8_t* at(size_t i) const { return bytes.data() + i * stride; }
};

inline Records make_records(const ProdQuantizer& q, ChaChaRng& rng, size_t count, float norm_step = 0.0f) {
  Records r;
  r.stride = CodeRecordLayout::of(q).stride();
  for (size_t i = 0; i < count; ++i) {
    r.codes.push_back(make_code(q, random_unit(rng, q.d)));
    append_record(r.bytes, r.codes.back(), 1.0f + norm_step * float(i));
  }
  return r;
}

}  // namespace mivo::scoring_test
