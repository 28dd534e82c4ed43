// The process-wide data-parallel worker pool (oneTBB's work-stealing scheduler,
// sized to the CPUs). Bulk work of every subsystem runs here; nothing else in
// the engine starts threads.
//
// An exception thrown by a task is carried to the caller of the parallel call.
#pragma once

#include <cstddef>
#include <functional>

namespace mivo {

// Number of worker threads the pool runs with (the CPU count by default).
size_t pool_size();

// Calls body(begin, end) over disjoint sub-ranges that together cover
// [begin, end). `grain` is the smallest sub-range worth a task.
void parallel_for_ranges(size_t begin, size_t end, size_t grain,
                         const std::function<void(size_t, size_t)>& body);

// Calls body(i) for every i in [begin, end), in parallel.
void parallel_for(size_t begin, size_t end, const std::function<void(size_t)>& body,
                  size_t grain = 1);

// Runs a and b, possibly at the same time, and returns when both are done.
void parallel_join(const std::function<void()>& a, const std::function<void()>& b);

// Waits until the pool's worker threads have ended, so that a fork() right
// after it copies no pool state that other threads were holding: a child that
// inherits it can wait forever for workers that do not exist in it. The pool
// starts again on its next use. False when another thread still uses it.
bool stop_pool_workers();

}  // namespace mivo
