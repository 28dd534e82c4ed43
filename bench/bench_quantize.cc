// quantize_batch throughput in vectors per second at d = 128, 768 and 1536,
// for the dense and the Hadamard rotation, normal and fast mode, on one
// thread and on the whole worker pool. Each batch has the write road's chunk
// size (5000 rows); the "pool" column says whether the batch crosses the size
// threshold above which quantize_batch uses the worker pool at all.
//
// Then prepare_query, as a scan search calls it, in microseconds per query at
// d = 128, 768, 784 and 1536 in both modes, against the landed preparation
// (row-by-row rotation and projection over the stored matrices, the table
// scaled in scalar passes, the scalar scan-table builder) measured in the
// same run, with its results compared bit for bit;
// and the dense rotation alone. Then the scan tables and the dense QJL
// projection alone, each against its landed form. "bench_quantize prepare"
// runs only these parts.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "quantizer/matvec.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "quantizer/scan_kernels.h"
#include "quantizer/scan_layout.h"

namespace {

using mivo::ProdQuantizer;

constexpr size_t kRows = 5000;
double g_prepare_sink = 0.0;

std::vector<std::vector<float>> make_rows(size_t d) {
  mivo::ChaChaRng rng(d);
  std::vector<std::vector<float>> rows(kRows, std::vector<float>(d));
  for (auto& row : rows) {
    for (auto& v : row) v = static_cast<float>(mivo::standard_normal(rng));
  }
  return rows;
}

// Whole batches until at least 0.5 s have passed; returns vectors per second.
double vectors_per_second(const ProdQuantizer& q, const std::vector<std::vector<float>>& rows) {
  using clock = std::chrono::steady_clock;
  benchmark::DoNotOptimize(q.quantize_batch(rows));  // warm-up
  size_t done = 0;
  const auto t0 = clock::now();
  double elapsed = 0.0;
  do {
    auto codes = q.quantize_batch(rows);
    benchmark::DoNotOptimize(codes.data());
    done += rows.size();
    elapsed = std::chrono::duration<double>(clock::now() - t0).count();
  } while (elapsed < 0.5);
  return double(done) / elapsed;
}

// ---- prepare_query ----

// CPU time of the calling thread: other work on the (shared) machine does not
// count, only what it takes from this thread's core.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Microseconds per call of each variant, the best of kRounds rounds in which
// the variants take turns, each round at least 20 ms of calls per variant.
std::vector<double> best_micros(const std::vector<std::function<void()>>& calls) {
  constexpr int kRounds = 9;
  std::vector<double> best(calls.size(), 1e30);
  for (const auto& call : calls) call();  // warm-up
  for (int r = 0; r < kRounds; ++r) {
    for (size_t v = 0; v < calls.size(); ++v) {
      size_t done = 0;
      const double t0 = thread_seconds();
      double t = t0;
      do {
        calls[v]();
        ++done;
        t = thread_seconds();
      } while (t - t0 < 0.02);
      best[v] = std::min(best[v], (t - t0) / double(done) * 1e6);
    }
  }
  return best;
}

// lut_to_i16 as it landed: a scalar maximum, a scalar NaN pass, the rounding.
float landed_lut_to_i16(std::span<const float> lut, int16_t* out, float* inv_scale,
                        bool* unclamped) {
  float max_abs = 0.0f;
  for (float v : lut) {
    if (std::fabs(v) > max_abs) max_abs = std::fabs(v);
  }
  float scale = 1.0f, inv = 1.0f;
  if (max_abs > 0.0f) {
    scale = max_abs / 32767.0f;
    inv = 32767.0f / max_abs;
  }
  bool any_nan = false;
  for (float v : lut) any_nan = any_nan || v != v;
  const bool small = !any_nan && max_abs * inv < 32767.5f;
  for (size_t i = 0; i < lut.size(); ++i) {
    if (small) {
      const float y = lut[i] * inv;
      int t = static_cast<int>(y);
      const float frac = y - static_cast<float>(t);
      t += (frac >= 0.5f) - (frac <= -0.5f);
      out[i] = static_cast<int16_t>(t);
    } else {
      const float scaled = std::roundf(lut[i] * inv);
      out[i] = scaled >= 32767.0f    ? int16_t{32767}
               : scaled <= -32768.0f ? int16_t{-32768}
               : std::isnan(scaled)  ? int16_t{0}
                                     : static_cast<int16_t>(scaled);
    }
  }
  *inv_scale = inv;
  *unclamped = small;
  return scale;
}

// QjlQuantizer::project of the dense form as it landed: row by row over the
// stored matrix.
void landed_project(const mivo::QjlQuantizer& qjl, std::span<const float> x, std::span<float> out) {
  const size_t d = static_cast<size_t>(qjl.d);
  mivo::matvec_in_order(qjl.projection_matrix->data(), d, std::min(x.size(), d), d, x.data(),
                        out.data());
  const float root = std::sqrt(static_cast<float>(d));
  const float s = 1.0f / root;
  for (size_t i = 0; i < d; ++i) out[i] *= s;
}

// prepare_query(q, query, QueryTables::scan_layout) as it landed: the dense
// rotation and projection row by row over the stored matrices
// (matvec_in_order), the table scaled in scalar passes, the scan tables
// built by the scalar (portable) builder.
mivo::PreparedQuery landed_prepare_query(const ProdQuantizer& q, std::span<const double> query) {
  const size_t n = static_cast<size_t>(q.n);
  const std::vector<float>& centroids = q.mse_quantizer.centroids;
  const size_t k = centroids.size();
  std::vector<float> x(query.begin(), query.end());
  std::vector<float> r(n);
  if (q.mse_quantizer.rotation_matrix) {
    const size_t d = static_cast<size_t>(q.d);
    mivo::matvec_in_order(q.mse_quantizer.rotation_matrix->data(), d, d, d, x.data(), r.data());
  } else {
    q.mse_quantizer.rotate(x, r);
  }
  mivo::PreparedQuery p;
  p.k = k;
  p.lut.resize(n * k);
  for (size_t j = 0; j < n; ++j) {
    for (size_t c = 0; c < k; ++c) p.lut[j * k + c] = r[j] * centroids[c];
  }
  p.rotated.assign(r.begin(), r.end());
  p.centroids.assign(std::max<size_t>(k, 8), 0.0f);
  std::copy(centroids.begin(), centroids.end(), p.centroids.begin());
  p.projected.assign(n, 0.0f);
  if (!q.fast_mode) {
    if (q.qjl_quantizer.projection_matrix) {
      landed_project(q.qjl_quantizer, x, p.projected);
    } else {
      q.qjl_quantizer.project(x, p.projected);
    }
  }
  p.lut_i16.resize(p.lut.size());
  p.lut_scale = landed_lut_to_i16(p.lut, p.lut_i16.data(), &p.lut_inv_scale, &p.lut_i16_unclamped);
  p.qjl_factor = 1.2533141f / std::sqrt(static_cast<float>(q.qjl_quantizer.n));
  if (mivo::ScanLayout::supports(q)) {
    mivo::detail::build_scan_tables(p, mivo::ScanShape::of(q), mivo::KernelLevel::portable);
  }
  return p;
}

template <class V>
bool same_bytes(const V& a, const V& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

bool same_query(const mivo::PreparedQuery& a, const mivo::PreparedQuery& b) {
  return same_bytes(a.rotated, b.rotated) && same_bytes(a.lut, b.lut) &&
         same_bytes(a.lut_i16, b.lut_i16) && same_bytes(a.projected, b.projected) &&
         same_bytes(a.scan_planes, b.scan_planes) && same_bytes(a.scan_top, b.scan_top) &&
         same_bytes(a.scan_quads, b.scan_quads) && same_bytes(a.scan_rows, b.scan_rows) &&
         a.scan_bias == b.scan_bias && a.lut_scale == b.lut_scale &&
         a.lut_inv_scale == b.lut_inv_scale && a.lut_i16_unclamped == b.lut_i16_unclamped;
}

// The matrix as the next open reads it back: every entry rounded to bf16.
void round_rotation_to_bf16(ProdQuantizer& q) {
  for (float& v : *q.mse_quantizer.rotation_matrix) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
    std::memcpy(&v, &bits, 4);
  }
}

void bench_prepare_query() {
  std::printf("\nprepare_query(scan tables), us per query (one thread, best of 9, thread CPU "
              "time); landed: row-by-row rotation and projection over the stored matrices, "
              "scalar table passes and scan-table builder, same run\n");
  std::printf("matrix: 'built' = f32 as the creating engine holds it, 'opened' = bf16 values "
              "as read back at the next open; level = %s\n",
              mivo::kernel_level_name(mivo::active_kernel_level()));
  std::printf("%5s  %-8s  %-6s  %-6s  %9s  %9s  %6s  | %10s  %10s %10s  %6s  %8s  %s\n", "d",
              "rotation", "matrix", "mode", "landed us", "new us", "x", "rot landed",
              "rot new", "rot avx2", "x", "copy MB", "check");
  struct Config {
    size_t d;
    bool dense;
  };
  for (const Config c : {Config{128, true}, Config{768, true}, Config{784, true},
                         Config{1536, false}, Config{1536, true}}) {
    for (const bool fast : {true, false}) {
      const ProdQuantizer built =
          c.dense ? (fast ? ProdQuantizer::new_dense_fast(c.d, 4, 42)
                          : ProdQuantizer::new_dense(c.d, 4, 42))
                  : ProdQuantizer::for_collection(c.d, 4, 42, std::nullopt, fast);
      mivo::ChaChaRng rng(c.d + fast);
      std::vector<double> query(c.d);
      for (auto& v : query) v = mivo::standard_normal(rng);
      const std::vector<float> xf(query.begin(), query.end());
      for (const bool opened : {false, true}) {
        if (opened && !c.dense) continue;
        ProdQuantizer q = built;
        if (opened) round_rotation_to_bf16(q);
        const bool equal =
            same_query(landed_prepare_query(q, query),
                       mivo::prepare_query(q, query, mivo::QueryTables::scan_layout));
        std::vector<float> r(q.n);
        std::vector<std::function<void()>> calls = {
            [&] { g_prepare_sink += landed_prepare_query(q, query).lut_scale; },
            [&] {
              g_prepare_sink +=
                  mivo::prepare_query(q, query, mivo::QueryTables::scan_layout).lut_scale;
            },
        };
        if (c.dense) {
          calls.push_back([&] {
            mivo::matvec_in_order(q.mse_quantizer.rotation_matrix->data(), c.d, c.d, c.d,
                                  xf.data(), r.data());
            g_prepare_sink += r[0];
          });
          calls.push_back([&] {
            q.mse_quantizer.rotate(xf, r);
            g_prepare_sink += r[0];
          });
          calls.push_back([&] {
            mivo::ScopedKernelLevel cap(mivo::KernelLevel::avx2);
            q.mse_quantizer.rotate(xf, r);
            g_prepare_sink += r[0];
          });
        }
        const std::vector<double> us = best_micros(calls);
        std::printf("%5zu  %-8s  %-6s  %-6s  %9.1f  %9.1f  %6.2f  |", c.d,
                    c.dense ? "dense" : "hadamard", c.dense ? (opened ? "opened" : "built") : "-",
                    fast ? "fast" : "normal", us[0], us[1], us[0] / us[1]);
        if (c.dense) {
          std::printf(" %10.1f  %10.1f %10.1f  %6.2f  %8.2f", us[2], us[3], us[4], us[2] / us[3],
                      q.mse_quantizer.rotation_panels.memory_bytes() / 1e6);
        } else {
          std::printf(" %10s  %10s %10s  %6s  %8s", "-", "-", "-", "-", "-");
        }
        std::printf("  %s\n", equal ? "bits equal" : "BITS DIFFER");
      }
    }
  }
}

// The two parts of the preparation that the last changes sped up, each
// against its landed form in the same run: the scan tables (scalar builder
// vs the active level's) and the dense QJL projection of normal mode (row by
// row vs column panels), for b = 4 and b = 2.
void bench_prepare_parts() {
  std::printf("\nparts of prepare_query, us per call (same timing); tables: scalar builder "
              "(landed) vs level %s; projection (normal mode, dense): row by row (landed) vs "
              "column panels\n",
              mivo::kernel_level_name(mivo::active_kernel_level()));
  std::printf("%5s  %-8s  %-6s  %2s  | %10s %10s %6s  | %10s %10s %6s %8s  %s\n", "d",
              "rotation", "mode", "b", "tab landed", "tab new", "x", "prj landed", "prj new",
              "x", "copy MB", "check");
  struct Config {
    size_t d;
    bool dense;
  };
  for (const Config c : {Config{128, true}, Config{768, true}, Config{784, true},
                         Config{1536, false}, Config{1536, true}}) {
    for (const uint64_t bits : {uint64_t{4}, uint64_t{2}}) {
      for (const bool fast : {true, false}) {
        if (bits == 2 && !fast) continue;
        const ProdQuantizer q =
            c.dense ? (fast ? ProdQuantizer::new_dense_fast(c.d, bits, 42)
                            : ProdQuantizer::new_dense(c.d, bits, 42))
                    : ProdQuantizer::for_collection(c.d, bits, 42, std::nullopt, fast);
        mivo::ChaChaRng rng(c.d + fast);
        std::vector<double> query(c.d);
        for (auto& v : query) v = mivo::standard_normal(rng);
        const std::vector<float> xf(query.begin(), query.end());
        const mivo::ScanShape shape = mivo::ScanShape::of(q);
        mivo::PreparedQuery landed = mivo::prepare_query(q, query, mivo::QueryTables::one_code);
        mivo::PreparedQuery now = landed;
        mivo::detail::build_scan_tables(landed, shape, mivo::KernelLevel::portable);
        mivo::detail::build_scan_tables(now, shape);
        bool equal = same_query(landed, now);
        const bool projects = !fast && q.qjl_quantizer.projection_matrix.has_value();
        std::vector<float> pa(q.qjl_quantizer.n), pb(q.qjl_quantizer.n);
        if (projects) {
          landed_project(q.qjl_quantizer, xf, pa);
          q.qjl_quantizer.project(xf, pb);
          equal = equal && std::memcmp(pa.data(), pb.data(), pa.size() * 4) == 0;
        }
        std::vector<std::function<void()>> calls = {
            [&] {
              mivo::detail::build_scan_tables(landed, shape, mivo::KernelLevel::portable);
              g_prepare_sink += static_cast<double>(landed.scan_bias);
            },
            [&] {
              mivo::detail::build_scan_tables(now, shape);
              g_prepare_sink += static_cast<double>(now.scan_bias);
            },
        };
        if (projects) {
          calls.push_back([&] {
            landed_project(q.qjl_quantizer, xf, pa);
            g_prepare_sink += pa[0];
          });
          calls.push_back([&] {
            q.qjl_quantizer.project(xf, pb);
            g_prepare_sink += pb[0];
          });
        }
        const std::vector<double> us = best_micros(calls);
        std::printf("%5zu  %-8s  %-6s  %2llu  | %10.1f %10.1f %6.2f  |", c.d,
                    c.dense ? "dense" : "hadamard", fast ? "fast" : "normal",
                    static_cast<unsigned long long>(bits), us[0], us[1], us[0] / us[1]);
        if (projects) {
          std::printf(" %10.1f %10.1f %6.2f %8.2f", us[2], us[3], us[2] / us[3],
                      q.qjl_quantizer.projection_panels.memory_bytes() / 1e6);
        } else {
          std::printf(" %10s %10s %6s %8s", "-", "-", "-", "-");
        }
        std::printf("  %s\n", equal ? "bits equal" : "BITS DIFFER");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "prepare") {
    bench_prepare_query();
    bench_prepare_parts();
    return g_prepare_sink == 12345.678 ? 1 : 0;
  }
  std::printf("quantize_batch  rows/batch=%zu  pool=%zu threads  build=%s\n", kRows,
              mivo::pool_size(),
#ifdef NDEBUG
              "release"
#else
              "debug (figures not representative)"
#endif
  );
  std::printf("%5s  %-8s  %-6s  %5s  %14s  %14s  %8s\n", "d", "rotation", "mode", "pool",
              "1 thread v/s", "all threads v/s", "speedup");
  std::map<std::string, double> best;
  for (const size_t d : {128u, 768u, 1536u}) {
    const auto rows = make_rows(d);
    for (const bool dense : {true, false}) {
      for (const bool fast : {false, true}) {
        const ProdQuantizer q = dense ? (fast ? ProdQuantizer::new_dense_fast(d, 4, 42)
                                              : ProdQuantizer::new_dense(d, 4, 42))
                                      : (fast ? ProdQuantizer::new_srht_fast(d, 4, 42)
                                              : ProdQuantizer::new_srht(d, 4, 42));
        const bool uses_pool = dense ? kRows > 255 : kRows > 512;
        double single = 0.0;
        {
          tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
          single = vectors_per_second(q, rows);
        }
        const double all = vectors_per_second(q, rows);
        std::printf("%5zu  %-8s  %-6s  %5s  %14.0f  %14.0f  %7.2fx\n", d,
                    dense ? "dense" : "hadamard", fast ? "fast" : "normal",
                    uses_pool ? "yes" : "no", single, all, all / single);
        best[std::to_string(d) + (dense ? "d" : "h") + (fast ? "f" : "n")] = single;
      }
    }
  }
  std::printf("hadamard/dense throughput at d=1536, one thread: normal %.1fx, fast %.1fx\n",
              best["1536hn"] / best["1536dn"], best["1536hf"] / best["1536df"]);
  bench_prepare_query();
  bench_prepare_parts();
  return g_prepare_sink == 12345.678 ? 1 : 0;
}
