#include "quantizer/prod.h"

#include <cblas.h>

#include <cmath>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/parallel.h"
#include "linalg/hadamard.h"

namespace mivo {

namespace {

// Batches of at least this many rows under the dense rotation are rotated by
// one matrix product instead of one matrix-vector product per row.
constexpr size_t kMatrixPathMinRows = 64;
// Up to this many rows the one-row path stays on the calling thread.
constexpr size_t kSerialMaxRows = 512;
// Up to this many coefficients (rows * d) the matrix path stays on the calling
// thread.
constexpr size_t kSerialMaxCoefficients = 4'999'999;
// Rows per matrix product when the matrix path runs on the worker pool.
// Fixed, so a batch is split the same way whatever the pool size.
constexpr size_t kParallelBlockRows = 128;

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

}  // namespace

ProdQuantizer ProdQuantizer::new_dense(uint64_t d, uint64_t b, uint64_t seed) {
  MIVO_CHECK(b >= 2, "ProdQuantizer requires at least b=2");
  ProdQuantizer q;
  q.d = d;
  q.b = b;
  q.mse_quantizer = MseQuantizer::new_dense(d, b - 1, seed);
  q.qjl_quantizer = QjlQuantizer::new_dense(d, seed ^ kQjlSeedXor);
  q.n = q.mse_quantizer.n;
  q.fast_mode = false;
  return q;
}

ProdQuantizer ProdQuantizer::new_dense_fast(uint64_t d, uint64_t b, uint64_t seed) {
  MIVO_CHECK(b >= 1, "ProdQuantizer requires at least b=1 in fast mode");
  ProdQuantizer q;
  q.d = d;
  q.b = b;
  q.mse_quantizer = MseQuantizer::new_dense(d, b, seed);
  q.qjl_quantizer = QjlQuantizer::new_empty(d);
  q.n = q.mse_quantizer.n;
  q.fast_mode = true;
  return q;
}

ProdQuantizer ProdQuantizer::new_srht(uint64_t d, uint64_t b, uint64_t seed) {
  MIVO_CHECK(b >= 2, "ProdQuantizer requires at least b=2");
  ProdQuantizer q;
  q.d = d;
  q.b = b;
  q.mse_quantizer = MseQuantizer::new_srht(d, b - 1, seed);
  q.qjl_quantizer = QjlQuantizer::new_srht(d, seed ^ kQjlSeedXor);
  q.n = q.mse_quantizer.n;
  q.fast_mode = false;
  return q;
}

ProdQuantizer ProdQuantizer::new_srht_fast(uint64_t d, uint64_t b, uint64_t seed) {
  ProdQuantizer q;
  q.d = d;
  q.b = b;
  q.mse_quantizer = MseQuantizer::new_srht(d, b, seed);
  q.qjl_quantizer = QjlQuantizer::new_srht(d, seed ^ kQjlSeedXor);
  q.n = q.mse_quantizer.n;
  q.fast_mode = true;
  return q;
}

bool ProdQuantizer::uses_dense_rotation(uint64_t d,
                                        std::optional<std::string_view> quantizer_type) {
  if (!quantizer_type) return d <= 1023;
  return *quantizer_type == "dense" || *quantizer_type == "exact";
}

ProdQuantizer ProdQuantizer::for_collection(uint64_t d, uint64_t b, uint64_t seed,
                                            std::optional<std::string_view> quantizer_type,
                                            bool fast_mode) {
  if (uses_dense_rotation(d, quantizer_type)) return fast_mode ? new_dense_fast(d, b, seed) : new_dense(d, b, seed);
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
  const std::span<const float> x = rows[row];
  MIVO_CHECK(x.size() == d, "quantize_batch_row: vector length must equal d");
  const size_t nn = static_cast<size_t>(n);
  const size_t dd = static_cast<size_t>(d);
  EncodedVector code;
  code.indices.resize(nn);
  for (size_t i = 0; i < nn; ++i) {
    code.indices[i] = nearest_level(rotated[i], mse_quantizer.centroids);
  }
  if (fast_mode) {
    code.qjl_signs.assign(sign_bytes(), 0);
    code.gamma = 0.0;
    return code;
  }
  thread_local std::vector<double> residual;
  residual.resize(dd);
  mse_quantizer.dequantize_into(code.indices, residual);
  double sum = 0.0;
  for (size_t i = 0; i < dd; ++i) {
    const double r = static_cast<double>(x[i]) - residual[i];
    residual[i] = r;
    sum += r * r;
  }
  code.gamma = std::sqrt(sum);
  code.qjl_signs = qjl_quantizer.quantize_signs(residual);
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
    // Copies `len` rows from `first` into one matrix, rotates them with one
    // product and quantizes each.
    auto run_block = [&](size_t first, size_t len) {
      std::vector<float> x(len * dd);
      std::vector<float> rotated(len * dd);
      for (size_t r = 0; r < len; ++r) {
        std::copy(rows[first + r].begin(), rows[first + r].end(), x.begin() + r * dd);
      }
      rotate_block(x.data(), len, dd, m, rotated.data());
      for (size_t r = 0; r < len; ++r) {
        out[first + r] = quantize_batch_row(
            first + r, std::span<const float>(rotated.data() + r * dd, dd), rows);
      }
    };
    if (count * dd <= kSerialMaxCoefficients) {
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
