// Small helpers shared by the storage and engine benchmarks: timing, a
// scratch directory, stopping on a failed step, and seeded random unit
// vectors.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_features.h"
#include "common/error.h"
#include "common/file.h"
#include "common/rng.h"
#include "json/number_text.h"

namespace bench_util {

using Clock = std::chrono::steady_clock;

// "full" as the first argument, or MIVO_BENCH_FULL=1, asks for the big shapes.
inline bool full_run(int argc, char** argv) {
  const char* env = std::getenv("MIVO_BENCH_FULL");
  return (argc > 1 && std::string(argv[1]) == "full") || (env != nullptr && std::string(env) == "1");
}

// The kernel level and build flavour, for a benchmark's first line.
inline std::string build_label() {
  std::string label = std::string("kernels=") + mivo::kernel_level_name(mivo::active_kernel_level());
#ifdef NDEBUG
  label += "  build=Release asserts=off";
#else
  label += "  build=WARNING: asserts on";
#endif
  return label;
}

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A fresh directory under $TMPDIR (or /tmp); the benchmark removes it.
inline std::string scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/mivo-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return templ;
}

// A benchmark has no use for a failed step: print "<what> failed: <text>" and exit.
inline void check(const mivo::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().text().c_str());
    std::exit(1);
  }
}

template <class T>
T value_or_exit(mivo::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// The paths of the regular files of a directory (sub-directories left out).
inline std::vector<std::string> regular_files(const std::string& dir) {
  std::vector<std::string> paths;
  const std::vector<std::string> names = mivo::list_dir(dir).value();
  for (const std::string& name : names) {
    std::string path = mivo::join_path(dir, name);
    if (!mivo::is_directory(path)) paths.push_back(std::move(path));
  }
  return paths;
}

// A Gaussian vector scaled to unit length.
inline std::vector<float> unit_vector(mivo::ChaChaRng& rng, size_t d) {
  std::vector<float> v(d);
  double s = 0.0;
  for (float& x : v) {
    x = static_cast<float>(mivo::standard_normal(rng));
    s += double(x) * double(x);
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// A vector as a JSON array, each number in its shortest exact text.
inline std::string vector_text(const std::vector<float>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(',');
    mivo::json::append_f32(s, v[i]);
  }
  s.push_back(']');
  return s;
}

}  // namespace bench_util
