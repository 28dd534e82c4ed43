/*
 * Turns one vector into a fixed-size raw-vector record in the chosen rerank precision, decodes a
 * record back to doubles, and rescores a candidate from its record. RawVectorStore binds these to
 * slots. store_raw_vector computes the residual first for residualint4, then encode_raw_vector
 * writes through RecordView::record. For residualint4, decode_raw_vector also reads the slot's
 * code record for the packed indices and norm, because that decode adds the code's reconstruction
 * back to the stored residual. Every length check goes through check_record, which stops the
 * process rather than returning an error.
 */
#include "quantizer/rerank_encoding.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/coding.h"
#include "common/error.h"
#include "quantizer/code_record.h"
#include "quantizer/exact_distance.h"
#include "quantizer/half_float.h"
#include "quantizer/packing.h"
#include "quantizer/prod.h"

namespace mivo {
namespace {

// The f32 nearest 1e-9: the smallest scale, so a zero vector encodes as zeros.
constexpr float kMinScale = 1e-9f;

// Only a record shorter than needed is fatal; bytes past `needed` are accepted and left untouched.
void check_record(size_t have, size_t needed) {
  if (have < needed) {
    fatal("raw-vector record out of range: " + std::to_string(needed) + " bytes needed, " +
          std::to_string(have) + " in the record");
  }
}

// Starting at kMinScale keeps the result at least 1e-9, so a zero or all-NaN vector gets 1e-9 and
// x / s stays within [-1, 1] for the other elements.
float scale_of(std::span<const float> v) {
  float s = kMinScale;
  for (float x : v) {
    if (std::fabs(x) > s) s = std::fabs(x);  // NaN never compares greater
  }
  return s;
}

// round(v * levels) half away from zero, clamped to [lo, levels]; NaN gives 0.
int quantize_scaled(float v, float levels, int lo) {
  // roundf rounds half away from zero, so for the int4 levels: x / s = 0.5 gives 3.5, which
  // becomes 4, and -0.5 gives -4.
  const float r = std::roundf(v * levels);
  if (std::isnan(r)) return 0;
  // Clamping before the cast keeps out-of-range floats from reaching static_cast<int>.
  if (r >= levels) return static_cast<int>(levels);
  if (r <= static_cast<float>(lo)) return lo;
  return static_cast<int>(r);
}

void encode_int4(std::span<uint8_t> record, std::span<const float> v) {
  // ceil(d / 2) bytes; for d = 5 that is 3, and the third byte's high nibble is written as 0.
  const size_t bytes = (v.size() + 1) / 2;
  check_record(record.size(), 4 + bytes);
  const float s = scale_of(v);
  store_f32(record.data(), s);
  for (size_t p = 0; p < bytes; ++p) {
    const int lo = quantize_scaled(v[2 * p] / s, 7.0f, -8);
    const int hi = 2 * p + 1 < v.size() ? quantize_scaled(v[2 * p + 1] / s, 7.0f, -8) : 0;
    // The low nibble keeps lo's two's-complement bits. For example, lo = -3 and hi = 2 give 0x2D.
    record[4 + p] = static_cast<uint8_t>((hi << 4) | (lo & 0x0f));
  }
}

// Nibble i of an int4 record, sign-extended.
int nibble(const uint8_t* values, size_t i) {
  // Element i sits in byte i / 2: even i in the low nibble, odd i in the high one.
  const uint8_t byte = values[i / 2];
  const int v = (i % 2 == 0) ? (byte & 0x0f) : (byte >> 4);
  // Sign extension from four bits: 0xD = 13 becomes -3, while 0..7 stay as they are.
  return v >= 8 ? v - 16 : v;
}

}  // namespace

std::vector<float> rerank_residual(const ProdQuantizer& q, std::span<const float> x,
                                   std::span<const uint16_t> indices) {
  MIVO_CHECK(x.size() == q.d, "rerank_residual: x.len() must equal quantizer.d (" +
                                  std::to_string(q.d) + ")");
  const std::vector<double> rec = q.mse_quantizer.dequantize(indices);
  float sq = 0.0f;
  // The sum is accumulated in f32, so nu is the f32 norm the header names. A zero vector gives nu
  // = 1e-9.
  for (float v : x) sq = sq + v * v;
  const float nu = std::max(std::sqrt(sq), kMinScale);
  std::vector<float> r(x.size());
  // The double reconstruction is narrowed to f32 before the multiply, so the residual is computed
  // entirely in f32.
  for (size_t i = 0; i < x.size(); ++i) r[i] = x[i] - static_cast<float>(rec[i]) * nu;
  return r;
}

void encode_raw_record(RerankPrecision precision, std::span<uint8_t> record,
                       std::span<const float> x,
                       std::optional<std::span<const float>> residual) {
  switch (precision) {
    case RerankPrecision::int8: {
      check_record(record.size(), 4 + x.size());
      const float s = scale_of(x);
      store_f32(record.data(), s);
      for (size_t i = 0; i < x.size(); ++i) {
        // With 127 levels and a floor of -127, x / s = -1 encodes as -127, and -128 is never
        // written.
        const int q = quantize_scaled(x[i] / s, 127.0f, -127);
        // Going through int8_t stores the byte's two's-complement pattern.
        record[4 + i] = static_cast<uint8_t>(static_cast<int8_t>(q));
      }
      return;
    }
    case RerankPrecision::int4:
      encode_int4(record, x);
      return;
    case RerankPrecision::residualint4:
      // The residual is required before anything is written, so the record stays unchanged when it
      // is missing.
      MIVO_CHECK(residual.has_value(), "ResidualInt4 requires precomputed_residual");
      encode_int4(record, *residual);
      return;
    case RerankPrecision::f16:
      check_record(record.size(), 2 * x.size());
      encode_f16(x, record.data());
      return;
    // disabled and any unlisted byte value fall through to plain f32, matching bytes_per_vector.
    case RerankPrecision::disabled:
    case RerankPrecision::f32:
    default:
      check_record(record.size(), 4 * x.size());
      for (size_t i = 0; i < x.size(); ++i) store_f32(record.data() + 4 * i, x[i]);
      return;
  }
}

void decode_raw_record(const ProdQuantizer& q, RerankPrecision precision,
                       std::span<const uint8_t> record, const ResidualBase* base,
                       std::span<double> out) {
  const size_t d = out.size();
  switch (precision) {
    case RerankPrecision::int8: {
      check_record(record.size(), 4 + d);
      const double s = load_f32(record.data());
      for (size_t i = 0; i < d; ++i) {
        // The byte is read back as signed, and the value is rebuilt in double as q * scale / 127.
        out[i] = static_cast<int8_t>(record[4 + i]) * s / 127.0;
      }
      return;
    }
    case RerankPrecision::int4: {
      check_record(record.size(), 4 + (d + 1) / 2);
      const double s = load_f32(record.data());
      for (size_t i = 0; i < d; ++i) out[i] = nibble(record.data() + 4, i) * s / 7.0;
      return;
    }
    case RerankPrecision::residualint4: {
      check_record(record.size(), 4 + (d + 1) / 2);
      // The record length is checked before base, so a short record is reported first.
      MIVO_CHECK(base != nullptr, "residualint4 decode requires the slot's code");
      const double s = load_f32(record.data());
      const std::vector<double> rec = q.mse_quantizer.dequantize(base->indices);
      MIVO_CHECK(rec.size() >= d, "residualint4 decode: reconstruction shorter than d");
      const double nu = base->norm;
      for (size_t i = 0; i < d; ++i) {
        // Reconstruction times the stored norm, plus the dequantized residual nibble.
        out[i] = rec[i] * nu + nibble(record.data() + 4, i) * s / 7.0;
      }
      return;
    }
    case RerankPrecision::f16: {
      check_record(record.size(), 2 * d);
      // Through a small f32 buffer, so decoding allocates only its output.
      float chunk[256];
      for (size_t i = 0; i < d; i += 256) {
        const size_t count = std::min<size_t>(256, d - i);
        decode_f16(record.data() + 2 * i, count, chunk);
        for (size_t j = 0; j < count; ++j) out[i + j] = chunk[j];
      }
      return;
    }
    case RerankPrecision::disabled:
    case RerankPrecision::f32:
    default:
      check_record(record.size(), 4 * d);
      for (size_t i = 0; i < d; ++i) out[i] = load_f32(record.data() + 4 * i);
      return;
  }
}

double residual_record_dot(std::span<const uint8_t> record, std::span<const double> query) {
  check_record(record.size(), 4);
  const size_t d = query.size();
  // With d = 0 only the 4-byte scale is required, and the result is 0.
  if (d == 0) return 0.0;
  check_record(record.size(), 4 + (d + 1) / 2);
  // scale / 7 is computed once, and each term is (nibble * t) * query_i, in that order.
  const double t = static_cast<double>(load_f32(record.data())) / 7.0;
  double sum = 0.0;
  for (size_t i = 0; i < d; ++i) sum = sum + (nibble(record.data() + 4, i) * t) * query[i];
  return sum;
}

std::span<uint8_t> RecordView::record(uint64_t slot) const {
  MIVO_CHECK(data != nullptr, "mmap not initialized");
  if (slot >= records) {
    fatal("record out of range: slot " + std::to_string(slot) + " of " + std::to_string(records) +
          " mapped records");
  }
  // The span covers exactly one stride of bytes beginning at slot * stride.
  return {data + slot * stride, static_cast<size_t>(stride)};
}

void RawVectorStore::store_raw_vector(uint64_t slot, std::span<const float> x,
                                      std::span<const uint16_t> indices) const {
  // Only residualint4 needs the code's indices; for every other precision they are ignored.
  if (precision == RerankPrecision::residualint4) {
    const std::vector<float> r = rerank_residual(*quantizer, x, indices);
    encode_raw_vector(slot, x, std::span<const float>(r));
    return;
  }
  encode_raw_vector(slot, x, std::nullopt);
}

void RawVectorStore::encode_raw_vector(uint64_t slot, std::span<const float> x,
                                       std::optional<std::span<const float>> residual) const {
  // A collection without a raw-vector file stores nothing here and raises no error.
  if (!vectors) return;
  encode_raw_record(precision, vectors->record(slot), x, residual);
}

std::vector<double> RawVectorStore::decode_raw_vector(uint64_t slot) const {
  const size_t d = static_cast<size_t>(quantizer->d);
  // The output is sized and zeroed before the file check, so a store without a file returns d
  // zeros.
  std::vector<double> out(d, 0.0);
  if (!vectors) return out;
  const std::span<const uint8_t> record = vectors->record(slot);
  if (precision != RerankPrecision::residualint4) {
    decode_raw_record(*quantizer, precision, record, nullptr, out);
    return out;
  }
  // The residual is taken against the slot's code: its packed indices and the
  // norm stored after gamma in its code record.
  const std::span<const uint8_t> code = codes.record(slot);
  const CodeRecordLayout layout = CodeRecordLayout::of(*quantizer);
  // The code record must reach deleted_offset before the packed indices and the norm are read from
  // it.
  check_record(code.size(), layout.deleted_offset());
  std::vector<uint16_t> indices(static_cast<size_t>(quantizer->n));
  unpack_mse_indices(*quantizer, code.first(layout.packed_len), indices);
  const ResidualBase base{indices, load_f32(code.data() + layout.norm_offset())};
  decode_raw_record(*quantizer, precision, record, &base, out);
  return out;
}

double RawVectorStore::residual_dot(uint64_t slot, std::span<const double> q) const {
  if (!vectors) return 0.0;
  const size_t d = static_cast<size_t>(quantizer->d);
  // A longer query is accepted; only its first d values are used.
  MIVO_CHECK(q.size() >= d, "residual_dot: query shorter than d");
  return residual_record_dot(vectors->record(slot), q.first(d));
}

double RawVectorStore::rerank_score(uint64_t slot, std::span<const double> q, double base,
                                    double factor) const {
  // ip and cosine add the residual's dot to a precomputed base score. Every other metric decodes
  // the full vector and takes the exact l2 distance.
  switch (metric) {
    case Metric::ip:
      return base + residual_dot(slot, q);
    case Metric::cosine:
      return base + factor * residual_dot(slot, q);
    default:
      return exact_distance(Metric::l2, q, decode_raw_vector(slot));
  }
}

}  // namespace mivo
