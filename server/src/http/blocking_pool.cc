/*
 * Picks the blocking pool's default thread count.
 */
#include "http/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace mivo::server {

size_t BlockingPool::default_threads() {
  const size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
  // Four threads per CPU, clamped to 8..128: 2 CPUs give 8, and 40 CPUs give 128.
  return std::clamp<size_t>(cpus * 4, 8, 128);
}

}  // namespace mivo::server
