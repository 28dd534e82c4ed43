// The one way the server reaches a collection. Per collection directory the
// registry keeps a FIFO lock and at most one open engine, so that:
//   - requests, jobs, quota usage and the metrics walk never open a second
//     engine on a directory another caller holds (the engine's directory lock
//     would refuse it, and two engines on one directory lose writes);
//   - a read reuses the engine the previous request left open instead of
//     paying a full open (about 1 s at 1M vectors) for ~10 ms of work.
//
// What callers can rely on: every answer is the one a fresh open of the
// directory would give (the open-per-request model, where every request
// opens the collection and closes it again), and after every request the
// directory on disk holds what a fresh open recovers into that same state.
// So:
//   - an engine is cached only when its open changed nothing in the directory
//     (an open that recovered logged writes is closed and opened once more;
//     when that one recovers again, the engine lives only while held);
//   - reads (shared leases) and writes (exclusive leases) use the cached
//     engine: a write costs what the engine's write costs, not a close and a
//     reopen of the whole collection;
//   - a lease that wrote calls finish_write() before it answers. Every write
//     the engine returned is in wal.log already, so a killed process loses
//     none of it; the engine stays cached and is marked as holding writes.
//     Its own flushes fold them into segments and snapshots in proportion;
//   - an engine holding writes is closed (never merely dropped) whenever it
//     leaves the cache: eviction, drop_engine() before a job or delete touches
//     the files, settle() before the directory is measured, the registry's
//     end. The one exception is an engine a lease took for writing and left
//     without finish_write() after it changed (a write that failed part-way):
//     it is dropped unclosed, as the model drops it, and the next open
//     recovers its logged writes. That recovery also replays what earlier
//     requests buffered, and its flush takes a graph out of use (and writes
//     graph_ids.json) where the model's closes kept it: the one difference
//     left, reached only by a failed delete (the add and upsert routes close
//     after a failed write, and every delete takes the graph out of use
//     anyway);
//   - a failed write, and every write in open-per-request mode, is closed by
//     finish_write(), as the model closes it;
//   - the metadata store, the metadata index and the text index write one
//     byte form for equal contents, so a directory recovered from a cached
//     writer's logs and closed holds the bytes the model leaves;
//   - the engine that creates a collection is never cached.
// Cached engines are evicted, least recently used first, when the sum of
// their memory estimates (taken again after every write) passes the cache
// bound.
//
// Locking rules:
//   - Leases are taken FIFO: a waiter is served in the order it began to wait;
//     consecutive shared waiters are served together. A waiter whose client
//     left gives up its place.
//   - A caller never waits for a second collection's lease while it holds one;
//     it may try_acquire() others (the disk check of a write, the metrics walk).
//   - Quota usage and the snapshot's disk check never wait for a job: they
//     take acquire_unless_job() and measure a job's collection from its files.
//   - Entries whose lock is unheld and whose slot is empty are dropped, so the
//     table does not grow with every name ever asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
  // Bytes a prepared query of an opened engine may spend on its lookup
  // tables (OpenOptions::query_table_budget; the engine's default when absent).
  std::optional<uint64_t> query_table_budget = std::nullopt;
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
  // The same for a request whose client may leave: nothing once `gone` has
  // stopped by the time the lease would be returned (a waiter gives up its
  // place in the queue, so those behind it are served as if it had never
  // waited; a lock granted meanwhile is released at once).
  std::optional<Lease> acquire(const CollectionRef& ref, LockMode mode, std::stop_token gone);
  // The lease when the lock can be granted right now (nobody holds it against
  // `mode` and nobody waits for it), else nothing.
  std::optional<Lease> try_acquire(const CollectionRef& ref, LockMode mode);
  // For measurements that may read a job's collection from its files: as
  // acquire(), but nothing when a job has begun on the collection
  // (Lease::begin_job), or begins while this caller waits, instead of waiting
  // for the job's end.
  std::optional<Lease> acquire_unless_job(const CollectionRef& ref, LockMode mode);
  // True between a job's begin_job() and the end of its lease.
  bool job_running(const CollectionRef& ref) const;

  // Closes the collection's cached engine when it holds writes, so that its
  // directory holds what a close leaves (files measured from disk count what
  // the model counts); a clean engine stays cached. Takes the collection's
  // exclusive lock for the while: never call it holding a lease.
  Status settle(const CollectionRef& ref);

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
// the engine without a close (as after a failed engine operation) when the
// engine buffered an entry or took a slot since: every write since the last
// flush is in wal.log, and the next open recovers it. An engine that did
// neither (a refusal before any write) stays cached.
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

  // After any write through engine() (exclusive leases), with the write's
  // outcome: a successful write leaves the engine cached and marked as
  // holding writes (its memory estimate taken again); after a failed write,
  // in open-per-request mode, or on an engine that refuses work, the engine is
  // closed (the close's error mapped like any engine error) and the slot
  // emptied.
  std::optional<ApiError> finish_write(const RequestId& request_id, const Status& written = ok_status());

  // Closes the cached engine when it holds writes (exclusive leases), so the
  // directory holds what a close leaves and the next engine() opens it afresh;
  // a clean engine stays. Jobs start from here: their flush must find
  // nothing buffered, as after the model's open.
  Status settle();

  // Every job starts here (exclusive leases): settle(), then, until the lease
  // ends, measurements (acquire_unless_job) read the collection from its
  // files instead of waiting. They may: once settled, the directory holds
  // what a close leaves, and a job changes it only by replacing whole files
  // (a graph build, a compaction) or the whole directory in one exchange (a
  // restore), so what they read is what an open of the directory would find
  // at that moment.
  Status begin_job();

  // Forgets the cached engine (exclusive leases), so the caller may remove,
  // copy or replace the directory's files: an engine this lease or an earlier
  // one wrote through is closed (its error returned), a clean one is dropped.
  // The slot is emptied either way.
  Status drop_engine();

  // Forgets the cached engine without a close whatever it holds (exclusive
  // leases), for a caller about to remove the directory with every file:
  // closing would only write files that are deleted next.
  void discard_engine();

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
