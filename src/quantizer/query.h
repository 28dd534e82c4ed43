// Query preparation and table scoring of codes.
//
// A query is prepared once per search: rotated into the coded domain, turned
// into a lookup table (rotated coordinate x codebook level), projected for the
// sign sketch, and copied into a 16-bit integer table. Scoring a code then
// costs one table read per coordinate plus one pass over its sign bytes.
//
// Every road returns the estimate of <query, unit vector of the code>:
//   E = sum_j lut[j*k + idx_j] + f32(gamma) * qjl_factor * sum_i s_i * projected[i]
// with s_i = +1 for a set sign bit and -1 otherwise. The roads differ only in
// the order of the f32 additions (and, for fast-mode codes scanned on AVX2,
// in the use of the 16-bit table):
//   - AVX2 (packed f32 kernels and score_ip_encoded): eight lane sums, lane t
//     taking coordinates 8g + t, summed left to right, then the tail;
//   - portable: one sum in coordinate order;
//   - AVX2 integer kernels (fast mode, no sign bytes): an exact integer sum of
//     lut_i16, times lut_scale.
// Packed and unpacked scoring of one normal-mode code therefore return
// identical bits on an AVX2+FMA processor.
//
// A PreparedQuery is immutable once built; any number of scan threads read it.
// Kernels check no lengths beyond the ones stated: callers pass the exact byte
// counts of a code record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quantizer/aligned_buffer.h"
#include "quantizer/code_record.h"

namespace mivo {

struct ProdQuantizer;

struct PreparedQuery {
  KernelVector<float> lut;        // n*k entries, row j holds r[j] * centroids[c]
  KernelVector<int16_t> lut_i16;  // lut in units of lut_scale, rounded and clamped
  KernelVector<float> projected;  // n values; all zero in fast mode
  uint64_t k = 0;                 // codebook levels: row length of both tables
  float lut_scale = 1.0f;         // value of one unit of lut_i16
  float qjl_factor = 0.0f;        // sqrt(pi/2) / sqrt(m)
  // The tables as byte planes for byte-shuffle lookups of 32 codes at a time
  // by the batch scan (layouts in score_kernels.h): the f32 table with at most
  // 16 levels, the 16-bit table with at most 64; empty otherwise. Only the
  // scan reads them.
  KernelVector<uint8_t> lut_f32_planes;
  KernelVector<uint8_t> lut_i16_planes;
  // The two factors of the table, lut[j * k + c] = rotated[j] * centroids[c],
  // so the scan kernels can form an entry with one multiplication from a few
  // registers instead of reading a table far larger than the first-level
  // cache; centroids is zero-padded to at least 8 entries. lut_inv_scale is
  // the factor lut_i16 was scaled with (32767 / max|lut|, or 1).
  KernelVector<float> rotated;
  KernelVector<float> centroids;
  float lut_inv_scale = 1.0f;
  // Every lut * lut_inv_scale is a number below 32767.5 in magnitude: each
  // lut_i16 entry is then that product rounded, neither clamped nor a NaN.
  bool lut_i16_unclamped = false;
  // Tables of the scan over a ScanLayout (layouts in scan_kernels.h): in fast
  // mode the 16-bit table as byte planes per unit of the layout, the third
  // planes of the quads of units that need one and the order the kernels
  // visit the quads in, and the sum of the units' minima;
  // in normal mode with at most 16 levels every coordinate's row of lut
  // repeated to 16 entries. Empty where the mode's scan does not read them.
  KernelVector<uint8_t> scan_planes;
  KernelVector<uint8_t> scan_top;
  KernelVector<uint32_t> scan_quads;
  int64_t scan_bias = 0;
  KernelVector<float> scan_rows;
  // Whether the scan may bound a block's scores from the high bytes of
  // scan_planes alone (scan_kernels.h), and the bound's allowance for the low
  // bytes it does not read: the sum over units of their largest low byte.
  bool scan_bounds = false;
  int64_t scan_slack = 0;
  // No table was built: the query's tables would have outgrown the memory
  // budget it was prepared under. lut, lut_i16 and every table above stay
  // empty; the scoring roads form each entry from rotated and centroids as
  // they go (lut_scale, lut_inv_scale and lut_i16_unclamped hold what the
  // table would have given), and return the bits the tables give.
  bool table_free = false;

  size_t n() const { return projected.size(); }
};

// The memory a prepared query may spend on its tables, unless its caller
// says otherwise: far more than any common shape needs (a 4096-dimensional
// query with 256 levels takes 8 MiB), far less than the largest accepted
// shapes would take (d = 65536 with 65536 levels: 24 GiB).
inline constexpr uint64_t kDefaultQueryTableBudget = uint64_t{32} << 20;

// The query must hold exactly d values (fatal otherwise). Builds every table:
// the one-code kernels' (always), the scan layout's and the record-array
// batch kernels'.
PreparedQuery prepare_query(const ProdQuantizer& quantizer, std::span<const double> query);

// Which optional tables a query needs, so that a query skips the work of the
// kernels it will not call. The fields every road reads (lut, lut_i16,
// projected, rotated, centroids and the factors) are always built; a kernel
// given a query without its tables is a caller bug (the record-array batch
// kernels still return the right bits, only slower).
enum class QueryTables : uint8_t {
  one_code = 0,          // score_ip_packed / score_ip_encoded only
  scan_layout = 1,       // + scan_layout_scores and GatherScorer (graph search)
  record_batch = 2,      // + score_ip_packed_batch and the multi-query scan
  all = 3,
};
constexpr bool has(QueryTables set, QueryTables t) {
  return (static_cast<uint8_t>(set) & static_cast<uint8_t>(t)) == static_cast<uint8_t>(t);
}
PreparedQuery prepare_query(const ProdQuantizer& quantizer, std::span<const double> query,
                            QueryTables tables);

// Bytes the tables of a query of this quantizer take (the f32 and 16-bit
// tables, and the optional ones the set asks for); the vectors every query
// holds (rotated, projected, centroids: O(n + k)) are not counted.
uint64_t query_table_bytes(const ProdQuantizer& quantizer, QueryTables tables);

// As above, but a query whose tables would take more than `budget` bytes is
// prepared table-free (PreparedQuery::table_free): it scores every code with
// the same bits, at the cost of forming each entry when it is read. The two
// shorter forms use kDefaultQueryTableBudget.
PreparedQuery prepare_query(const ProdQuantizer& quantizer, std::span<const double> query,
                            QueryTables tables, uint64_t budget);

// Estimate from packed indices: `packed` is exactly ceil(n*b/8) bytes, `signs`
// is ceil(n/8) bytes or empty. On AVX2+FMA with an MSE width of 1..8 this runs
// the per-width kernel (the integer one for fast-mode codes without signs);
// otherwise it unpacks and scores like score_ip_encoded.
double score_ip_packed(const ProdQuantizer& quantizer, const PreparedQuery& prepared,
                       std::span<const uint8_t> packed, std::span<const uint8_t> signs,
                       double gamma);

// Estimate from n unpacked indices, each below k. With gamma other than exactly
// 0 the signs must be ceil(n/8) bytes (fatal otherwise).
double score_ip_encoded(const ProdQuantizer& quantizer, const PreparedQuery& prepared,
                        std::span<const uint16_t> indices, std::span<const uint8_t> signs,
                        double gamma);

// The estimate of -|q - x|^2 for a stored vector x = norm * v, v the code
// decoded at unit scale: -(|q|^2 + norm^2 len_sq - 2 norm e) with len_sq =
// |v|^2 and e the code's table estimate of <q, v> (score_ip_packed). The
// table holds <q, v> up to its rounding, so the estimate orders codes as
// their exact distances do but for near ties; it ranks candidates only.
inline double l2_estimate(double e, double norm, double len_sq, double query_sq) {
  return 2.0 * norm * e - norm * norm * len_sq - query_sq;
}

// score_ip_packed of `out.size()` consecutive records, record i starting at
// records + i * stride; out[i] gets exactly what score_ip_packed returns for
// it. Scanning many codes at once lets the kernels keep a block of the table
// in the first-level cache across codes and prefetch the codes ahead.
void score_ip_packed_batch(const ProdQuantizer& quantizer, const PreparedQuery& prepared,
                           const uint8_t* records, size_t stride, const CodeRecordLayout& layout,
                           std::span<double> out);

}  // namespace mivo
