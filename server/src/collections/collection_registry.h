// The one way the server reaches a collection. Per collection directory the
// registry keeps a FIFO lock and at most one open engine, so that:
//   - requests, jobs, quota usage and the metrics walk never open a second
//     engine on a directory another caller holds (the engine's directory lock
//     would refuse it, and two engines on one directory lose writes);
//   - a read reuses the engine the previous request left open instead of
//     paying a full open (about 1 s at 1M vectors) for ~10 ms of work.
//
// What callers can rely on: every answer is the one a fresh open of the
// directory would give, and after every request the directory on disk holds
// the state a close leaves. So:
//   - an engine is cached only when its open changed nothing in the directory
//     (an open that recovered logged writes is closed and opened once more;
//     when that one recovers again, the engine lives only while held);
//   - reads (shared leases) reuse the cached engine; a writer (an exclusive
//     lease asking for the engine) drops it and starts from a fresh open, since
//     reads leave traces in memory that a flush would write in other bytes;
//   - a lease that wrote calls finish_write() before it answers, which closes
//     the engine and empties the slot: the next lease opens from the closed
//     directory, which is exactly a fresh open;
//   - the engine that creates a collection is never cached.
// Cached engines are therefore always clean, and are evicted, least recently
// used first, by dropping them when the sum of their memory estimates passes
// the cache bound.
//
// Locking rules:
//   - Leases are taken FIFO: a waiter is served in the order it began to wait;
//     consecutive shared waiters are served together.
//   - A caller never waits for a second collection's lease while it holds one;
//     it may try_acquire() others (the disk check of a write, the metrics walk).
//   - Entries whose lock is unheld and whose slot is empty are dropped, so the
//     table does not grow with every name ever asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_error.h"
#include "collections/collection_directories.h"
#include "common/error.h"
#include "storage/engine/engine.h"

namespace mivo::server {

// One collection directory: data root / tenant / database / collection. The
// names have passed validate_name.
struct CollectionRef {
  std::string tenant;
  std::string database;
  std::string collection;
  std::string key() const;  // "{tenant}/{database}/{collection}"
};

enum class LockMode : uint8_t {
  kShared,     // reads: get, query, quota usage, the metrics walk
  kExclusive,  // writes, create, delete, every job
};

struct RegistryOptions {
  std::string local_root;   // the data root
  std::string storage_uri;  // where engines mirror their files (default: the data root)
  // Bound on the sum of the cached engines' memory estimates.
  uint64_t cache_bytes = uint64_t{4} << 30;
  // Test-only: no engine outlives its lease (every lease opens from disk and
  // closes at the end), the model the cache must be indistinguishable from.
  bool open_per_request = false;
};

// Figures for tests and benchmarks.
struct RegistryCounters {
  uint64_t engine_opens = 0;   // Engine::open calls made by the registry
  uint64_t engine_closes = 0;  // engines closed or dropped
  uint64_t evictions = 0;      // cached engines dropped for the cache bound
  uint64_t cached_engines = 0;
  uint64_t cached_bytes = 0;
  // The most engines ever open at one moment on one directory (must stay 1).
  uint64_t max_engines_per_directory = 0;
  uint64_t entries = 0;  // lock entries alive now (held, waited for, or with an engine)
  uint64_t waiters = 0;  // callers blocked in acquire() right now
};

class CollectionRegistry {
 public:
  class Lease;

  explicit CollectionRegistry(RegistryOptions options);
  // Drops every cached engine (each is clean: its directory already holds
  // what a close leaves). No lease may outlive the registry.
  ~CollectionRegistry();
  CollectionRegistry(const CollectionRegistry&) = delete;
  CollectionRegistry& operator=(const CollectionRegistry&) = delete;

  // Blocks until the collection's lock is granted in `mode`.
  Lease acquire(const CollectionRef& ref, LockMode mode);
  // The lease when the lock can be granted right now (nobody holds it against
  // `mode` and nobody waits for it), else nothing.
  std::optional<Lease> try_acquire(const CollectionRef& ref, LockMode mode);

  // Serialises collection creations server-wide, from the existence check to
  // the close of the new engine. Taken after the new collection's lease (no
  // other path takes it, so the order cannot deadlock).
  std::unique_lock<std::mutex> lock_creations();

  const RegistryOptions& options() const;
  RegistryCounters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A held lock on one collection. Moves only; the destructor releases the lock.
// An exclusive lease that took engine() and ends without finish_write() drops
// the engine without a close (as after a failed engine operation): every
// write since the last flush is in wal.log, and the next open recovers it.
class CollectionRegistry::Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  const CollectionRef& ref() const;
  LockMode mode() const;

  // The collection's engine: the cached one, or one opened from the directory
  // (manifest probe, then Engine::open with the server's fixed settings). A
  // collection without manifest.json is the 404 "collection '{}' does not exist
  // in tenant '{}' database '{}'" and creates nothing; other failures are
  // mapped as engine errors. The pointer stays valid until the lease ends or
  // finish_write()/drop_engine() runs. Shared leases may use it only through
  // const methods.
  ApiResult<Engine*> engine(const RequestId& request_id);

  // After any write through engine() (exclusive leases): the close's file
  // work. The slot is emptied either way; the next lease reopens from disk.
  // An error is mapped like any engine error.
  std::optional<ApiError> finish_write(const RequestId& request_id);

  // Forgets the cached engine (exclusive leases), so the caller may remove,
  // copy or replace the directory's files: an engine this lease wrote through
  // is closed (its error returned), an untouched one is dropped. The slot is
  // emptied either way.
  Status drop_engine();

  // Creates the collection (exclusive leases; the directory holds no
  // manifest.json): opens a new engine with `settings` and closes it at once.
  // The engine that creates a collection is never cached: it holds the
  // rotation as built, a reopened one the stored, rounded one.
  std::optional<ApiError> create(const CollectionSettings& settings, const RequestId& request_id);

 private:
  friend class CollectionRegistry;
  struct State;
  explicit Lease(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mivo::server
