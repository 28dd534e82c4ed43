// Exhaustive-scan throughput: the scan over the blocked scan layout
// (scan_layout_scores) at every kernel level this processor offers, against
// the landed record-array batch kernel (score_ip_packed_batch) in the same
// run, one query per call, on one thread and on the worker pool.
//
// Shapes: 60k x 784 structured (smooth non-negative image-like rows),
// 1M x 128 and 200k x 768 Gaussian; fast mode with b = 4 and b = 2, normal
// mode with b = 4, each under the collection's default quantizer. The
// default run scales the counts down (to keep it around a minute); pass
// "full" for the full shapes. Codes are random index patterns (the scan's
// speed does not depend on them); the queries come from the shape's data.
// Every configuration checks that the new scan's scores equal
// score_ip_packed bit for bit on a sample of slots.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "quantizer/scan_layout.h"

namespace {

using Clock = std::chrono::steady_clock;
using mivo::ChaChaRng;
using mivo::KernelLevel;

constexpr double kMinSeconds = 0.12;  // per repeat
constexpr int kRepeats = 3;           // the median is printed
constexpr uint64_t kSeed = 7;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Calls per second of each of `calls`, the median of kRepeats runs of at
// least kMinSeconds each. The variants take turns within every repeat, so a
// change in the machine's load (it is shared) reaches all of them alike.
std::vector<double> rates(const std::vector<std::function<void()>>& calls) {
  for (const auto& call : calls) call();  // warm-up
  std::vector<std::vector<double>> runs(calls.size());
  for (int r = 0; r < kRepeats; ++r) {
    for (size_t v = 0; v < calls.size(); ++v) {
      size_t done = 0;
      const auto t0 = Clock::now();
      do {
        calls[v]();
        ++done;
      } while (seconds_since(t0) < kMinSeconds);
      runs[v].push_back(done / seconds_since(t0));
    }
  }
  std::vector<double> out;
  for (auto& v : runs) {
    std::sort(v.begin(), v.end());
    out.push_back(v[kRepeats / 2]);
  }
  return out;
}

struct Shape {
  const char* name;
  size_t count;
  size_t d;
  bool structured;
};

// A query in the shape's distribution: smooth blobs on a 28-wide grid,
// clipped at 0 (image-like), or a standard Gaussian.
std::vector<double> make_query(const Shape& s, ChaChaRng& rng) {
  std::vector<double> v(s.d);
  if (!s.structured) {
    for (auto& x : v) x = mivo::standard_normal(rng);
    return v;
  }
  const size_t w = 28;
  for (int blob = 0; blob < 4; ++blob) {
    const double cx = rng.next_f64() * w, cy = rng.next_f64() * (double(s.d) / w);
    const double r = 2.0 + 4.0 * rng.next_f64();
    for (size_t i = 0; i < s.d; ++i) {
      const double dx = double(i % w) - cx, dy = double(i / w) - cy;
      v[i] += std::exp(-(dx * dx + dy * dy) / (2 * r * r));
    }
  }
  for (auto& x : v) x = std::max(0.0, x + 0.05 * mivo::standard_normal(rng));
  return v;
}

std::vector<uint8_t> make_records(const mivo::ProdQuantizer& q, size_t count, ChaChaRng& rng) {
  const mivo::CodeRecordLayout rl = mivo::CodeRecordLayout::of(q);
  const size_t stride = rl.stride();
  std::vector<uint8_t> bytes(count * stride);
  uint64_t state = rng.next_u64();
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(&bytes[i], &z, 8);
  }
  for (size_t c = 0; c < count; ++c) {
    uint8_t* rec = &bytes[c * stride];
    const float gamma = q.fast_mode ? 0.0f : static_cast<float>(rng.next_f64() * 0.5);
    const float norm = 1.0f;
    std::memcpy(rec + rl.gamma_offset(), &gamma, 4);
    std::memcpy(rec + rl.norm_offset(), &norm, 4);
    rec[rl.deleted_offset()] = 0;
  }
  return bytes;
}

// Splits [0, count) over the pool in pieces of whole blocks.
void over_pool(size_t count, const std::function<void(size_t, size_t)>& body) {
  const size_t pieces = 8 * mivo::pool_size();
  const size_t grain = std::max<size_t>(32, (count / pieces + 31) / 32 * 32);
  mivo::parallel_for_ranges(0, count, grain, body);
}

double g_sink = 0.0;

void bench_config(const Shape& shape, uint64_t bits, bool fast) {
  ChaChaRng rng(kSeed + shape.d * 10 + bits + (fast ? 0 : 100));
  const mivo::ProdQuantizer q =
      mivo::ProdQuantizer::for_collection(shape.d, bits, kSeed, std::nullopt, fast);
  const mivo::CodeRecordLayout rl = mivo::CodeRecordLayout::of(q);
  const std::vector<uint8_t> records = make_records(q, shape.count, rng);
  const auto t_build = Clock::now();
  mivo::ScanLayout layout(q);
  layout.rebuild(records.data(), shape.count);
  const double build_s = seconds_since(t_build);
  const std::vector<double> query = make_query(shape, rng);
  const mivo::PreparedQuery p = mivo::prepare_query(q, query);
  std::vector<double> out(shape.count);

  const std::vector<double> prep = rates({
      [&] { g_sink += mivo::prepare_query(q, query).lut_scale; },
      [&] { g_sink += mivo::prepare_query(q, query, mivo::QueryTables::scan_layout).lut_scale; },
  });
  std::printf("\n%s  b=%llu %s  n=%llu  records %zu B  layout %.1f MB (built in %.0f ms)  "
              "prepare_query %.0f us (scan tables only: %.0f us)\n",
              shape.name, static_cast<unsigned long long>(bits), fast ? "fast" : "normal",
              static_cast<unsigned long long>(q.n), static_cast<size_t>(rl.stride()),
              layout.memory_bytes() / 1e6, build_s * 1e3, 1e6 / prep[0], 1e6 / prep[1]);
  std::printf("  %-22s %8s %9s %8s   %8s %9s %8s  %s\n", "kernel", "q/s 1t", "GB/s 1t", "x landed",
              "q/s pool", "GB/s pool", "x landed", "check");

  const double record_bytes = double(shape.count) * rl.stride();
  const double layout_bytes = double(layout.memory_bytes());
  // Variants: the landed kernel (AVX2), then the layout scan at each level.
  // The portable level scans a prefix: a full pass would take seconds.
  std::vector<KernelLevel> levels;
  for (KernelLevel level : {KernelLevel::portable, KernelLevel::avx2, KernelLevel::avx512}) {
    if (level <= mivo::detected_kernel_level()) levels.push_back(level);
  }
  auto landed = [&](size_t b, size_t e) {
    mivo::ScopedKernelLevel cap(KernelLevel::avx2);
    mivo::score_ip_packed_batch(q, p, records.data() + b * rl.stride(), rl.stride(), rl,
                                std::span<double>(out.data() + b, e - b));
  };
  auto count_at = [&](KernelLevel level) {
    return level == KernelLevel::portable ? std::min<size_t>(shape.count, 4096) : shape.count;
  };
  auto scan_at = [&](KernelLevel level) {
    return [&, level](size_t b, size_t e) {
      mivo::ScopedKernelLevel cap(level);
      mivo::scan_layout_scores(q, p, layout, b, e, out.data() + b);
    };
  };
  std::vector<std::function<void()>> one, pool;
  one.push_back([&] { landed(0, shape.count); });
  pool.push_back([&] { over_pool(shape.count, landed); });
  for (KernelLevel level : levels) {
    one.push_back([&, level] { scan_at(level)(0, count_at(level)); });
    pool.push_back([&, level] { over_pool(count_at(level), scan_at(level)); });
  }
  const std::vector<double> r1 = rates(one), rp = rates(pool);
  std::printf("  %-22s %8.1f %9.2f %8s   %8.1f %9.2f %8s  %s\n", "landed batch (avx2)", r1[0],
              r1[0] * record_bytes / 1e9, "1.00", rp[0], rp[0] * record_bytes / 1e9, "1.00",
              "baseline");
  for (size_t v = 0; v < levels.size(); ++v) {
    const KernelLevel level = levels[v];
    const double scale = double(count_at(level)) / shape.count;
    const double a = r1[v + 1] * scale, b = rp[v + 1] * scale;
    // Bits equal to score_ip_packed on this level, on a sample of slots.
    scan_at(level)(0, count_at(level));
    bool equal = true;
    {
      mivo::ScopedKernelLevel cap(level);
      for (size_t i = 0; i < std::min<size_t>(count_at(level), 2000); i += 7) {
        const uint8_t* rec = records.data() + i * rl.stride();
        float gamma;
        std::memcpy(&gamma, rec + rl.gamma_offset(), 4);
        const double want = mivo::score_ip_packed(q, p, {rec, rl.packed_len},
                                                  {rec + rl.packed_len, rl.signs_len}, gamma);
        equal = equal && std::memcmp(&want, &out[i], sizeof want) == 0;
      }
    }
    const std::string name = std::string("layout ") + mivo::kernel_level_name(level) +
                             (level == KernelLevel::portable ? " (prefix)" : "");
    std::printf("  %-22s %8.1f %9.2f %8.2f   %8.1f %9.2f %8.2f  %s\n", name.c_str(), a,
                a * layout_bytes / 1e9, a / r1[0], b, b * layout_bytes / 1e9, b / rp[0],
                equal ? "bits equal to score_ip_packed" : "BITS DIFFER");
  }
}

// The one-code kernel as graph search uses it: score_ip_packed on records in
// a random order (fast mode, b = 4, n = 1024), at each level.
void bench_one_code() {
  ChaChaRng rng(kSeed);
  const mivo::ProdQuantizer q =
      mivo::ProdQuantizer::for_collection(1024, 4, kSeed, std::nullopt, true);
  const mivo::CodeRecordLayout rl = mivo::CodeRecordLayout::of(q);
  const size_t count = 100000;
  const std::vector<uint8_t> records = make_records(q, count, rng);
  std::vector<double> query(1024);
  for (auto& v : query) v = mivo::standard_normal(rng);
  const mivo::PreparedQuery p = mivo::prepare_query(q, query);
  std::vector<uint32_t> random(20000), in_order(20000);
  for (auto& o : random) o = static_cast<uint32_t>(rng.next_below(count));
  for (size_t i = 0; i < in_order.size(); ++i) in_order[i] = static_cast<uint32_t>(i);
  std::vector<KernelLevel> levels;
  for (KernelLevel level : {KernelLevel::portable, KernelLevel::avx2, KernelLevel::avx512}) {
    if (level <= mivo::detected_kernel_level()) levels.push_back(level);
  }
  std::printf("\none code (graph search): fast mode b=4 n=1024, %zu records of %llu B, %zu codes "
              "per call\n",
              count, static_cast<unsigned long long>(rl.stride()), random.size());
  std::printf("  %-10s %-10s %10s %9s %10s\n", "order", "level", "Mcodes/s", "GB/s", "x avx2");
  for (const auto* order_ptr : {&in_order, &random}) {
    const std::vector<uint32_t>& order = *order_ptr;
    std::vector<std::function<void()>> calls;
    for (KernelLevel level : levels) {
      calls.push_back([&, level] {
        mivo::ScopedKernelLevel cap(level);
        double s = 0.0;
        for (uint32_t i : order) {
          s += mivo::score_ip_packed(q, p, {records.data() + i * rl.stride(), rl.packed_len}, {},
                                     0.0);
        }
        g_sink += s;
      });
    }
    const std::vector<double> r = rates(calls);
    const size_t avx2 = levels.size() > 1 ? 1 : 0;
    for (size_t v = 0; v < levels.size(); ++v) {
      const double codes = r[v] * order.size();
      std::printf("  %-10s %-10s %10.2f %9.2f %10.2f\n", order_ptr == &random ? "random" : "in order",
                  mivo::kernel_level_name(levels[v]), codes / 1e6, codes * rl.packed_len / 1e9,
                  r[v] / r[avx2]);
    }
  }
}

}  // namespace

// "bench_scan full" runs the full shapes; the default run scales them down.
// "bench_scan widths" runs every width 1..8 in both modes on 250k x 128;
// "bench_scan one-code" only the one-code kernel.
int main(int argc, char** argv) {
  const bool full = argc > 1 && std::string(argv[1]) == "full";
  const bool widths = argc > 1 && std::string(argv[1]) == "widths";
  const bool one_code = argc > 1 && std::string(argv[1]) == "one-code";
  const mivo::CpuFeatures f = mivo::detected_cpu_features();
  std::printf("scan_layout_scores  cpu=%s%s  level=%s  pool=%zu threads  build=%s  seed=%llu  %s\n",
              f.avx2 ? "avx2" : "no-avx2", f.avx512 ? "+avx512" : "",
              mivo::kernel_level_name(mivo::active_kernel_level()), mivo::pool_size(),
#ifdef NDEBUG
              "Release asserts=off",
#else
              "WARNING: not an optimised release build",
#endif
              static_cast<unsigned long long>(kSeed), full ? "full shapes" : "scaled-down shapes");
  std::printf("q/s: one query per call over all slots; GB/s: bytes of codes read per second\n"
              "(record array for the landed kernel, scan layout for the new one); x landed:\n"
              "against the landed batch kernel with the same threads in the same run\n");
  if (one_code) {
    bench_one_code();
    return g_sink == 12345.678 ? 1 : 0;
  }
  if (widths) {
    const Shape s{"250k x 128 gaussian", 250000, 128, false};
    for (uint64_t b = 1; b <= 8; ++b) {
      bench_config(s, b, true);
      if (b >= 2) bench_config(s, b, false);
    }
    return g_sink == 12345.678 ? 1 : 0;
  }
  const size_t div = full ? 1 : 4;
  const Shape shapes[] = {
      {"60k x 784 structured", 60000 / div, 784, true},
      {"1M x 128 gaussian", 1000000 / div, 128, false},
      {"200k x 768 gaussian", 200000 / div, 768, false},
  };
  for (const Shape& s : shapes) {
    bench_config(s, 4, true);
    bench_config(s, 2, true);
    bench_config(s, 4, false);
  }
  bench_one_code();
  return g_sink == 12345.678 ? 1 : 0;
}
