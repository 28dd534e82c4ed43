#include "base/malloc_tuning.h"

#include <malloc.h>

namespace mivo::server {

void tune_malloc() {
  // Setting either threshold turns off the allocator's raising of both.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMmapThreshold));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMallocMmapThreshold));
}

void return_free_memory() { (void)::malloc_trim(0); }

}  // namespace mivo::server
