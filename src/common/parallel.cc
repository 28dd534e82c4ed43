/*
 * Thin adapters over oneTBB: index ranges become blocked_range tasks, pairs of calls become
 * parallel_invoke, and pool_size caches the default concurrency once.
 */
#include "common/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

namespace mivo {

size_t pool_size() {
  static const size_t n = static_cast<size_t>(tbb::info::default_concurrency());
  return n;
}

void parallel_for_ranges(size_t begin, size_t end, size_t grain,
                         const std::function<void(size_t, size_t)>& body) {
  if (begin >= end) return;
  // A grain of 0 becomes 1, and a range no longer than grain runs inline on the calling thread
  // with no task created.
  if (grain == 0) grain = 1;
  if (end - begin <= grain) {
    body(begin, end);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

void parallel_for(size_t begin, size_t end, const std::function<void(size_t)>& body,
                  size_t grain) {
  parallel_for_ranges(begin, end, grain, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) body(i);
  });
}

void parallel_join(const std::function<void()>& a, const std::function<void()>& b) {
  tbb::parallel_invoke(a, b);
}

bool stop_pool_workers() {
  // Attaching a handle to the running scheduler lets finalize wait for its workers; with nothrow,
  // a pool still in use gives false instead of an exception.
  tbb::task_scheduler_handle handle{tbb::attach{}};
  return tbb::finalize(handle, std::nothrow);
}

}  // namespace mivo
