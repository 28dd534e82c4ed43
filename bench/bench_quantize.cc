// quantize_batch throughput in vectors per second at d = 128, 768 and 1536,
// for the dense and the Hadamard rotation, normal and fast mode, on one
// thread and on the whole worker pool. Each batch has the write road's chunk
// size (5000 rows); the "pool" column says whether the batch crosses the size
// threshold above which quantize_batch uses the worker pool at all.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "common/rng.h"
#include "quantizer/prod.h"

namespace {

using mivo::ProdQuantizer;

constexpr size_t kRows = 5000;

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

}  // namespace

int main() {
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
        const bool uses_pool = dense ? kRows * d > 4'999'999 : kRows > 512;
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
  return 0;
}
