// Table scoring throughput on one core: score_ip_packed per code and
// score_ip_packed_batch over an array of code records far larger than the
// caches, for every MSE width 1..8 at n = 128 and n = 1024, on the AVX2 f32
// kernels (normal-mode records with sign bytes), the AVX2 integer kernels
// (fast-mode records) and the portable loop. In the same run a plain
// sequential read of each array gives the bandwidth every figure is also
// printed as a fraction of. Then exact_distance at d = 768 on both bodies.
//
// Every variant's results are checked against the portable loop: the f32
// roads must stay within f32 rounding of it, the batch must equal the
// one-code kernel bit for bit, and the integer road must stay within
// n * lut_scale / 2 plus rounding.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/platform.h"
#include "common/rng.h"
#include "quantizer/exact_distance.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"

namespace {

using Clock = std::chrono::steady_clock;
using mivo::ChaChaRng;

constexpr size_t kArrayBytes = size_t{512} << 20;  // per record array
constexpr double kMinSeconds = 0.2;                 // per repeat
constexpr int kRepeats = 3;                         // the median is printed
constexpr uint64_t kSeed = 7;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs `pass(count)` (which processes the first `count` records) repeatedly
// until kMinSeconds have passed; returns records per second, the median of
// kRepeats such runs.
double rate(size_t count, const std::function<void(size_t)>& pass) {
  std::vector<double> rates;
  for (int r = 0; r < kRepeats; ++r) {
    size_t done = 0;
    const auto t0 = Clock::now();
    do {
      pass(count);
      done += count;
    } while (seconds_since(t0) < kMinSeconds);
    rates.push_back(done / seconds_since(t0));
  }
  std::sort(rates.begin(), rates.end());
  return rates[kRepeats / 2];
}

MIVO_TARGET_AVX2 uint64_t read_avx2(const uint8_t* p, size_t bytes) {
  __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
  }
  a = _mm256_xor_si256(a, b);
  return static_cast<uint64_t>(_mm256_extract_epi64(a, 0) ^ _mm256_extract_epi64(a, 3));
}

uint64_t read_portable(const uint8_t* p, size_t bytes) {
  uint64_t a = 0, b = 0;
  for (size_t i = 0; i + 16 <= bytes; i += 16) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, p + i + 8, 8);
    a ^= x;
    b ^= y;
  }
  return a ^ b;
}

struct Records {
  std::vector<uint8_t> bytes;
  mivo::CodeRecordLayout layout;
  size_t stride = 0;
  size_t count = 0;
};

// Uniformly random indices and signs (every byte pattern is a valid packed
// stream when n is a multiple of 8); gamma in [0, 0.5), 0 in fast mode.
Records make_records(const mivo::ProdQuantizer& q, ChaChaRng& rng) {
  Records r;
  r.layout = mivo::CodeRecordLayout::of(q);
  r.stride = r.layout.stride();
  r.count = kArrayBytes / r.stride;
  r.bytes.resize(r.count * r.stride);
  // splitmix64 from a seeded start: filling 512 MiB with ChaCha would take
  // longer than the measurements.
  uint64_t state = rng.next_u64();
  for (size_t i = 0; i + 8 <= r.bytes.size(); i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(&r.bytes[i], &z, 8);
  }
  for (size_t c = 0; c < r.count; ++c) {
    uint8_t* rec = &r.bytes[c * r.stride];
    const float gamma = q.fast_mode ? 0.0f : static_cast<float>(rng.next_f64() * 0.5);
    const float norm = 1.0f;
    std::memcpy(rec + r.layout.gamma_offset(), &gamma, 4);
    std::memcpy(rec + r.layout.norm_offset(), &norm, 4);
    rec[r.layout.deleted_offset()] = 0;
  }
  return r;
}

struct Row {
  std::string path;
  double codes_per_s;
  double bytes_per_s;
  double vs_portable;  // 0: not applicable
  std::string check;
};

void print_row(uint64_t b, size_t n, const Row& row, double read_bps) {
  char ratio[32] = "";
  if (row.vs_portable > 0) std::snprintf(ratio, sizeof ratio, "%.2f", row.vs_portable);
  std::printf("%-4llu %-5zu %-15s %10.2f %8.2f %10s %11.1f%%  %s\n",
              static_cast<unsigned long long>(b), n, row.path.c_str(), row.codes_per_s / 1e6,
              row.bytes_per_s / 1e9, ratio, 100.0 * row.bytes_per_s / read_bps, row.check.c_str());
}

double g_sink = 0.0;

void bench_width(uint64_t b, size_t n) {
  ChaChaRng rng(kSeed + b * 1000 + n);
  std::vector<double> query(n);
  for (auto& v : query) v = mivo::standard_normal(rng);
  // Hadamard quantizers: d = n keeps n a power of two.
  const mivo::ProdQuantizer normal = mivo::ProdQuantizer::new_srht(n, b + 1, kSeed);
  const mivo::ProdQuantizer fast = mivo::ProdQuantizer::new_srht_fast(n, b, kSeed);

  for (const mivo::ProdQuantizer* q : {&normal, &fast}) {
    const bool is_fast = q->fast_mode;
    const Records recs = make_records(*q, rng);
    const mivo::PreparedQuery p = mivo::prepare_query(*q, query);
    const size_t total_bytes = recs.count * recs.stride;

    const double read_rps = rate(recs.count, [&](size_t) {
      g_sink += static_cast<double>(mivo::use_avx2() ? read_avx2(recs.bytes.data(), total_bytes)
                                                     : read_portable(recs.bytes.data(), total_bytes));
    });
    const double read_bps = read_rps * recs.stride;

    auto one_code = [&](size_t c) {
      const uint8_t* rec = &recs.bytes[c * recs.stride];
      float gamma;
      std::memcpy(&gamma, rec + recs.layout.gamma_offset(), 4);
      return mivo::score_ip_packed(*q, p, {rec, recs.layout.packed_len},
                                   {rec + recs.layout.packed_len, recs.layout.signs_len}, gamma);
    };
    auto per_code_pass = [&](size_t count) {
      double s = 0.0;
      for (size_t c = 0; c < count; ++c) s += one_code(c);
      g_sink += s;
    };
    std::vector<double> out(recs.count);
    auto batch_pass = [&](size_t count) {
      mivo::score_ip_packed_batch(*q, p, recs.bytes.data(), recs.stride, recs.layout,
                                  std::span<double>(out.data(), count));
      g_sink += out[count - 1];
    };

    // The portable loop scores a prefix that is still far larger than the
    // caches, so a repeat takes a reasonable time.
    const size_t portable_count = std::min(recs.count, (size_t{96} << 20) / recs.stride);
    double portable_rps;
    std::vector<double> reference(4096);
    {
      mivo::ScopedPortableKernels portable;
      portable_rps = rate(portable_count, per_code_pass);
      for (size_t c = 0; c < reference.size(); ++c) reference[c] = one_code(c);
    }

    const std::string road = is_fast ? "avx2-i16" : "avx2-f32";
    const std::string fast_road = mivo::use_avx2() ? road : "dispatched";
    const double code_rps = rate(recs.count, per_code_pass);
    const double batch_rps = rate(recs.count, batch_pass);

    // Checks: batch == one-code bits; both within the bound of the portable loop.
    bool batch_equal = true;
    double max_err = 0.0, bound = 0.0;
    batch_pass(reference.size());
    for (size_t c = 0; c < reference.size(); ++c) {
      const double v = one_code(c);
      batch_equal = batch_equal && std::memcmp(&v, &out[c], sizeof v) == 0;
      max_err = std::max(max_err, std::fabs(v - reference[c]));
    }
    double lut_abs = 0.0;
    for (float v : p.lut) lut_abs = std::max(lut_abs, double(std::fabs(v)));
    bound = is_fast && mivo::use_avx2() ? n * p.lut_scale / 2 + 1e-4 : 2.0 * n * lut_abs * 1.2e-7;
    char check[96];
    std::snprintf(check, sizeof check, "max|err| vs portable %.2e (bound %.1e)%s", max_err, bound,
                  max_err <= bound ? "" : " FAIL");
    char batch_check[64];
    std::snprintf(batch_check, sizeof batch_check, "bits equal to one-code: %s",
                  batch_equal ? "yes" : "NO");

    std::printf("%-4llu %-5zu %-15s %10.2f %8.2f %10s %11.1f%%  %s, stride %zu B\n",
                static_cast<unsigned long long>(b), n, "seq-read", read_rps / 1e6, read_bps / 1e9,
                "", 100.0, is_fast ? "fast-mode records" : "normal-mode records", recs.stride);
    print_row(b, n, {fast_road, code_rps, code_rps * recs.stride, code_rps / portable_rps, check},
              read_bps);
    print_row(b, n,
              {fast_road + "-batch", batch_rps, batch_rps * recs.stride, batch_rps / portable_rps,
               batch_check},
              read_bps);
    print_row(b, n, {"portable", portable_rps, portable_rps * recs.stride, 1.0, "reference"},
              read_bps);
  }
}

void bench_exact_distance() {
  const size_t d = 768;
  ChaChaRng rng(kSeed);
  // A few hundred pairs, so the inputs come from the caches as in a rerank.
  const size_t pairs = 256;
  std::vector<double> a(pairs * d), b(pairs * d);
  for (auto& v : a) v = mivo::standard_normal(rng);
  for (auto& v : b) v = mivo::standard_normal(rng);
  std::printf("\nexact_distance  d=%zu  ns per call (median of %d)\n", d, kRepeats);
  std::printf("%-8s %10s %10s %10s\n", "metric", "avx2", "portable", "x portable");
  for (mivo::Metric m : {mivo::Metric::ip, mivo::Metric::cosine, mivo::Metric::l2}) {
    auto pass = [&](size_t) {
      double s = 0.0;
      for (size_t i = 0; i < pairs; ++i) {
        s += mivo::exact_distance(m, std::span(a).subspan(i * d, d), std::span(b).subspan(i * d, d));
      }
      g_sink += s;
    };
    const double fast = rate(pairs, pass);
    double portable;
    {
      mivo::ScopedPortableKernels force;
      portable = rate(pairs, pass);
    }
    const char* name = m == mivo::Metric::ip ? "ip" : m == mivo::Metric::cosine ? "cosine" : "l2";
    std::printf("%-8s %10.1f %10.1f %10.2f\n", name, 1e9 / fast, 1e9 / portable, fast / portable);
  }
}

}  // namespace

// Optional arguments: a width and a coded dimension to run only that row, for
// example "bench_score 4 1024".
int main(int argc, char** argv) {
  const mivo::CpuFeatures f = mivo::detected_cpu_features();
  std::printf("score_ip_packed  cpu=%s%s%s  dispatched=%s  build=%s  codes=%zu MiB per array  seed=%llu\n",
              f.avx2 ? "avx2" : "no-avx2", f.fma ? "+fma" : "", f.f16c ? "+f16c" : "",
              mivo::use_avx2() ? "avx2" : "portable",
#ifdef NDEBUG
              "Release asserts=off",
#else
              "WARNING: not an optimised release build",
#endif
              kArrayBytes >> 20, static_cast<unsigned long long>(kSeed));
  std::printf("one core; codes/s is records scored per second; of seq-read = bytes/s over the\n"
              "sequential read of the same array; x portable = against the portable loop\n\n");
  std::printf("%-4s %-5s %-15s %10s %8s %10s %12s  %s\n", "bits", "n", "path", "Mcodes/s", "GB/s",
              "x portable", "of seq-read", "check");
  if (argc == 3) {
    bench_width(std::stoull(argv[1]), std::stoull(argv[2]));
    return 0;
  }
  for (size_t n : {128, 1024}) {
    for (uint64_t b = 1; b <= 8; ++b) bench_width(b, n);
  }
  bench_exact_distance();
  return g_sink == 12345.678 ? 1 : 0;
}
