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
// the state a close leaves. A lease that wrote calls finish_write() before it
// answers; the engine does the close's file work and stays cached only when it
// then answers exactly as a freshly opened one would (otherwise it is closed
// and its slot emptied). Engines are evicted least recently used first when
// their memory estimate passes the cache bound; evicting a clean engine is a
// drop.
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
#include <optional>
#include <string>

#include "api/api_error.h"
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
  uint64_t engine_closes = 0;
  uint64_t cached_engines = 0;
  uint64_t cached_bytes = 0;
  // The most engines ever open at one moment on one directory (must stay 1).
  uint64_t max_engines_per_directory = 0;
};

class CollectionRegistry {
 public:
  class Lease;

  explicit CollectionRegistry(RegistryOptions options);
  ~CollectionRegistry();  // closes every cached engine
  CollectionRegistry(const CollectionRegistry&) = delete;
  CollectionRegistry& operator=(const CollectionRegistry&) = delete;

  // Blocks until the collection's lock is granted in `mode`.
  Lease acquire(const CollectionRef& ref, LockMode mode);
  // The lease when the lock can be granted right now, else nothing.
  std::optional<Lease> try_acquire(const CollectionRef& ref, LockMode mode);

  const RegistryOptions& options() const;
  RegistryCounters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A held lock on one collection. Moves only; the destructor releases the lock
// (closing an engine that the lease left in an unknown state).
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
  // drop_engine() runs. Shared leases may use it only through const methods.
  ApiResult<Engine*> engine(const RequestId& request_id);

  // After any write through engine() (exclusive leases): the close's file
  // work, then keep the engine cached only when it equals a fresh open, else
  // close it. An error is mapped like any engine error; the slot is emptied.
  std::optional<ApiError> finish_write(const RequestId& request_id);

  // Closes and forgets the cached engine (exclusive leases), so the caller may
  // remove, copy or replace the directory's files. An error of the close is
  // returned; the slot is emptied either way.
  Status drop_engine();

  // Closes an engine the caller opened itself on this directory (the engine
  // that creates a collection is never cached: it holds the rotation as
  // built, a reopened one the stored, rounded one). Exclusive leases.
  Status close_created(std::unique_ptr<Engine> engine);

 private:
  friend class CollectionRegistry;
  struct State;
  explicit Lease(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mivo::server
