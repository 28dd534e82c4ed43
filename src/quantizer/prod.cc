#include "quantizer/prod.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/parallel.h"
#include "linalg/hadamard.h"
#include "quantizer/matvec.h"

namespace mivo {

namespace {

// Batches of at least this many rows under the dense rotation are rotated by
// one matrix product instead of one matrix-vector product per row.
constexpr size_t kMatrixPathMinRows = 64;
// Up to this many rows the one-row path stays on the calling thread.
constexpr size_t kSerialMaxRows = 512;
// Rows per matrix product when the matrix path runs on the worker pool.
// Fixed, so a batch is split the same way whatever the pool size; a row's
// product does not depend on the other rows of its block, so the codes are
// those of one product over the whole batch.
constexpr size_t kParallelBlockRows = 128;
// Up to this many rows the matrix path stays on the calling thread: below two
// blocks there is nothing to share.
constexpr size_t kSerialMaxMatrixRows = 2 * kParallelBlockRows - 1;
// Rows coded together after the rotation; the many-vector products read each
// matrix once per group.
constexpr size_t kEncodeGroupRows = 16;

// The BLAS library would otherwise start its own threads next to the worker
// pool's; the pool provides the parallelism, so BLAS runs on its caller.
void ensure_blas_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// rotated (rows x d, row-major) = x (rows x d) * M^T, so rotated row r = M x_r.
void rotate_block(const float* x, size_t rows, size_t d, const float* m, float* rotated) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
              static_cast<int>(d), static_cast<int>(d), 1.0f, x, static_cast<int>(d), m,
              static_cast<int>(d), 0.0f, rotated, static_cast<int>(d));
}

// Codes rows [first, first + count) of `rows` from their rotated coordinates
// (count x n, row-major) into out[0 .. count-1]: steps 3 to 5 of quantize for
// each row. Under dense matrices the reconstruction and the sketch projection
// of all rows run as many-vector products, which read each matrix once per
// group instead of once per row and give every row the same bits as coding
// it alone.
void encode_rotated_rows(const ProdQuantizer& q, std::span<const std::span<const float>> rows,
                         size_t first, size_t count, const float* rotated, EncodedVector* out) {
  const MseQuantizer& mse = q.mse_quantizer;
  const QjlQuantizer& qjl = q.qjl_quantizer;
  const size_t n = static_cast<size_t>(q.n);
  const size_t d = static_cast<size_t>(q.d);
  for (size_t r = 0; r < count; ++r) {
    EncodedVector& code = out[r];
    code.indices.resize(n);
    nearest_levels(std::span<const float>(rotated + r * n, n), mse.centroids, code.indices.data());
  }
  if (q.fast_mode) {
    for (size_t r = 0; r < count; ++r) {
      out[r].qjl_signs.assign(q.sign_bytes(), 0);
      out[r].gamma = 0.0;
    }
    return;
  }

  // Reconstruction of every row (count x d, f32 before widening).
  thread_local std::vector<float> levels, rec;
  levels.resize(count * n);
  rec.resize(count * d);
  const size_t k = mse.centroids.size();
  for (size_t r = 0; r < count; ++r) {
    for (size_t i = 0; i < n; ++i) {
      const uint16_t index = out[r].indices[i];
      MIVO_CHECK(index < k, "MseQuantizer::dequantize: index out of range of the codebook");
      levels[r * n + i] = mse.centroids[index];
    }
  }
  if (mse.rotation_matrix) {
    matmat_transposed_in_order(mse.rotation_matrix->data(), d, d, levels.data(), count, n,
                               rec.data(), d);
  } else {
    for (size_t r = 0; r < count; ++r) {
      hadamard_rotate_inverse(std::span<const float>(levels.data() + r * n, n),
                              mse.rotation_signs, std::span<float>(rec.data() + r * d, d));
    }
  }

  // Residuals in double precision, then rounded to f32 for the projection.
  thread_local std::vector<float> residual32, projected;
  const size_t m = static_cast<size_t>(qjl.n);
  residual32.resize(count * d);
  projected.resize(count * m);
  for (size_t r = 0; r < count; ++r) {
    const std::span<const float> x = rows[first + r];
    double sum = 0.0;
    for (size_t i = 0; i < d; ++i) {
      const double res = static_cast<double>(x[i]) - static_cast<double>(rec[r * d + i]);
      sum += res * res;
      residual32[r * d + i] = static_cast<float>(res);
    }
    out[r].gamma = std::sqrt(sum);
  }
  if (qjl.projection_matrix) {
    matmat_in_order(qjl.projection_matrix->data(), d, d, d, residual32.data(), count, d,
                    projected.data(), m);
    const float s = 1.0f / std::sqrt(static_cast<float>(qjl.d));
    for (auto& v : projected) v *= s;
  } else {
    for (size_t r = 0; r < count; ++r) {
      qjl.project(std::span<const float>(residual32.data() + r * d, d),
                  std::span<float>(projected.data() + r * m, m));
    }
  }
  for (size_t r = 0; r < count; ++r) {
    std::vector<uint8_t>& signs = out[r].qjl_signs;
    signs.assign((m + 7) / 8, 0);
    const float* p = projected.data() + r * m;
    for (size_t i = 0; i < m; ++i) {
      if (p[i] >= 0.0f) signs[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
}

}  // namespace

namespace {

// The two stages joined: the coded dimension is the MSE stage's.
ProdQuantizer combine(uint64_t d, uint64_t b, MseQuantizer mse, QjlQuantizer qjl, bool fast_mode) {
  ProdQuantizer q;
  q.d = d;
  q.b = b;
  q.n = mse.n;
  q.mse_quantizer = std::move(mse);
  q.qjl_quantizer = std::move(qjl);
  q.fast_mode = fast_mode;
  return q;
}

}  // namespace

ProdQuantizer ProdQuantizer::new_dense(uint64_t d, uint64_t b, uint64_t seed) {
  MIVO_CHECK(b >= 2, "ProdQuantizer requires at least b=2");
  return combine(d, b, MseQuantizer::new_dense(d, b - 1, seed),
                 QjlQuantizer::new_dense(d, seed ^ kQjlSeedXor), false);
}

ProdQuantizer ProdQuantizer::new_dense_fast(uint64_t d, uint64_t b, uint64_t seed) {
  MIVO_CHECK(b >= 1, "ProdQuantizer requires at least b=1 in fast mode");
  return combine(d, b, MseQuantizer::new_dense(d, b, seed), QjlQuantizer::new_empty(d), true);
}

ProdQuantizer ProdQuantizer::new_srht(uint64_t d, uint64_t b, uint64_t seed) {
  MIVO_CHECK(b >= 2, "ProdQuantizer requires at least b=2");
  return combine(d, b, MseQuantizer::new_srht(d, b - 1, seed),
                 QjlQuantizer::new_srht(d, seed ^ kQjlSeedXor), false);
}

ProdQuantizer ProdQuantizer::new_srht_fast(uint64_t d, uint64_t b, uint64_t seed) {
  return combine(d, b, MseQuantizer::new_srht(d, b, seed),
                 QjlQuantizer::new_srht(d, seed ^ kQjlSeedXor), true);
}

bool ProdQuantizer::uses_dense_rotation(uint64_t d,
                                        std::optional<std::string_view> quantizer_type) {
  if (!quantizer_type) return d <= 1023;
  return *quantizer_type == "dense" || *quantizer_type == "exact";
}

ProdQuantizer ProdQuantizer::for_collection(uint64_t d, uint64_t b, uint64_t seed,
                                            std::optional<std::string_view> quantizer_type,
                                            bool fast_mode) {
  if (uses_dense_rotation(d, quantizer_type)) {
    return fast_mode ? new_dense_fast(d, b, seed) : new_dense(d, b, seed);
  }
  return fast_mode ? new_srht_fast(d, b, seed) : new_srht(d, b, seed);
}

EncodedVector ProdQuantizer::quantize(std::span<const float> x) const {
  MIVO_CHECK(x.size() == d, "quantize: vector length must equal d");
  thread_local std::vector<float> rotated;
  rotated.resize(static_cast<size_t>(n));
  mse_quantizer.rotate(x, rotated);
  const std::span<const float> row[1] = {x};
  return quantize_batch_row(0, rotated, row);
}

EncodedVector ProdQuantizer::quantize_batch_row(size_t row, std::span<const float> rotated,
                                                std::span<const std::span<const float>> rows) const {
  MIVO_CHECK(row < rows.size(), "quantize_batch_row: row out of range");
  MIVO_CHECK(rotated.size() == n, "quantize_batch_row: rotated.len() must equal n");
  MIVO_CHECK(rows[row].size() == d, "quantize_batch_row: vector length must equal d");
  EncodedVector code;
  encode_rotated_rows(*this, rows, row, 1, rotated.data(), &code);
  return code;
}

std::vector<EncodedVector> ProdQuantizer::quantize_batch(
    const std::vector<std::vector<float>>& rows) const {
  std::vector<std::span<const float>> views(rows.begin(), rows.end());
  return quantize_batch(std::span<const std::span<const float>>(views));
}

std::vector<EncodedVector> ProdQuantizer::quantize_batch(
    std::span<const std::span<const float>> rows) const {
  for (const auto& row : rows) {
    MIVO_CHECK(row.size() == d, "quantize_batch: vector length must equal d");
  }
  const size_t count = rows.size();
  const size_t dd = static_cast<size_t>(d);
  std::vector<EncodedVector> out(count);

  if (count >= kMatrixPathMinRows && mse_quantizer.rotation_matrix) {
    ensure_blas_single_threaded();
    const float* m = mse_quantizer.rotation_matrix->data();
    // Rotates `len` rows from `first` with one product and quantizes each.
    // Rows that already lie one after another in memory (as the engine's
    // unit-length copies do) are read in place, others are copied into one
    // matrix first. The buffers are the thread's own and kept between calls:
    // fresh ones of this size would come from the system as zeroed pages.
    auto run_block = [&](size_t first, size_t len) {
      thread_local std::vector<float> rotated, x;
      rotated.resize(len * dd);
      const float* base = rows[first].data();
      bool contiguous = true;
      for (size_t r = 1; r < len && contiguous; ++r) contiguous = rows[first + r].data() == base + r * dd;
      if (!contiguous) {
        x.resize(len * dd);
        for (size_t r = 0; r < len; ++r) {
          std::copy(rows[first + r].begin(), rows[first + r].end(), x.begin() + r * dd);
        }
        base = x.data();
      }
      rotate_block(base, len, dd, m, rotated.data());
      for (size_t r = 0; r < len; r += kEncodeGroupRows) {
        const size_t group = std::min(kEncodeGroupRows, len - r);
        encode_rotated_rows(*this, rows, first + r, group, rotated.data() + r * dd,
                            out.data() + first + r);
      }
    };
    if (count <= kSerialMaxMatrixRows) {
      run_block(0, count);
    } else {
      const size_t blocks = (count + kParallelBlockRows - 1) / kParallelBlockRows;
      parallel_for(0, blocks, [&](size_t blk) {
        const size_t first = blk * kParallelBlockRows;
        run_block(first, std::min(kParallelBlockRows, count - first));
      });
    }
    return out;
  }

  auto one = [&](size_t r) { out[r] = quantize(rows[r]); };
  if (count <= kSerialMaxRows) {
    for (size_t r = 0; r < count; ++r) one(r);
  } else {
    parallel_for(0, count, one);
  }
  return out;
}

std::vector<double> ProdQuantizer::dequantize(std::span<const uint16_t> indices,
                                              std::span<const uint8_t> signs,
                                              double gamma) const {
  std::vector<double> rec = mse_quantizer.dequantize(indices);
  if (fast_mode) return rec;
  const uint64_t m = qjl_quantizer.n;
  MIVO_CHECK(signs.size() == (m + 7) / 8,
             "ProdQuantizer::dequantize: signs.len() must equal ceil(m/8)");
  const float pi = 3.14159265358979323846f;
  const float factor = std::sqrt(pi / (static_cast<float>(m) * 2.0f));
  std::vector<double> correction(static_cast<size_t>(d));
  qjl_dequantize_rows_job(qjl_quantizer, signs, gamma, factor, correction);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] += correction[i];
  return rec;
}

}  // namespace mivo
