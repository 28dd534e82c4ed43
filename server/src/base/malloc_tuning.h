// The server's settings of the C library's allocator, and the call that hands
// freed memory back after a large request.
//
// Why: a request's buffers (its body, the parsed rows, the engine's per-chunk
// work) are freed when it ends, but on many threads, each with an arena of
// its own. With the allocator's defaults, freeing one large block raises the
// size from which blocks are mapped on their own, and the size of free space
// an arena keeps on top, to that block's size (up to 32 MiB and 64 MiB): after
// a bulk load through /add every arena kept megabytes of free memory, and the
// process held 4 to 4.5 times what a restarted server answering the same
// queries holds (bench_server_memory; live blocks were a fifth of it). Fixed
// thresholds keep large blocks mapped on their own (returned when freed) and
// arena tops trimmed; the holes that small blocks leave inside an arena are
// given back after each large request. Together: 1.3 times at 200k vectors,
// 1.03 times at 1M.
#pragma once

#include <cstddef>

namespace mivo::server {

// Blocks from this size are mapped on their own; an arena keeps at most this
// much free memory on its top.
inline constexpr size_t kMallocMmapThreshold = size_t{256} << 10;
// A request whose body has at least this many bytes is followed by
// return_free_memory(): smaller ones leave too little behind to pay for it.
inline constexpr size_t kReturnMemoryAfterBodyBytes = size_t{256} << 10;

// Sets the fixed thresholds. Call once at start, before any thread is started.
void tune_malloc();

// Gives the whole free pages inside every arena back to the system. Costs a
// walk over the arenas' free lists, each arena locked in turn.
void return_free_memory();

}  // namespace mivo::server
