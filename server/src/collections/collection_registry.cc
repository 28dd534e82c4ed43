#include "collections/collection_registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/server_messages.h"
#include "common/file.h"
#include "storage/engine/engine_location.h"

namespace mivo::server {

namespace {

// What an open may change in a directory, per entry: size, modification time
// and inode (a replaced file gets a new one).
using DirFingerprint = std::map<std::string, std::tuple<int64_t, int64_t, uint64_t>>;

DirFingerprint fingerprint(const std::string& dir) {
  DirFingerprint out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat(join_path(dir, name).c_str(), &st) != 0) continue;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.emplace(std::string(name), std::make_tuple(static_cast<int64_t>(st.st_size), mtime,
                                                   static_cast<uint64_t>(st.st_ino)));
  }
  ::closedir(d);
  return out;
}

// The directories an open of `options` may write: the local one and, when it
// is another, the storage location's.
std::vector<std::string> open_directories(const OpenOptions& options) {
  std::vector<std::string> dirs{options.local_dir};
  Result<std::string> storage = resolve_storage_location(options.storage_uri);
  if (storage.ok() && *storage != options.local_dir) dirs.push_back(*storage);
  return dirs;
}

std::vector<DirFingerprint> fingerprints(const std::vector<std::string>& dirs) {
  std::vector<DirFingerprint> out;
  out.reserve(dirs.size());
  for (const std::string& dir : dirs) out.push_back(fingerprint(dir));
  return out;
}

// The memory a cached engine keeps: its mapped record files, the scan
// layout beside the codes, a per-entry share for the id pool, the metadata
// store and the text index, and the log entries a writer has buffered since
// the last flush (at most the flush threshold). Cheap to compute (stats()
// would parse every metadata entry to measure it); taken again after every
// write.
uint64_t memory_estimate(const Engine& e) {
  constexpr uint64_t kPerId = 64;
  constexpr uint64_t kPerMetadataEntry = 128;
  // A parsed entry with its index lists: measured at about 1 KiB per row of
  // 3 fields (one of them a distinct number) on a writer that absorbed 200k
  // rows (bench_collection_registry memory).
  constexpr uint64_t kPerParsedMetadataEntry = 1024;
  constexpr uint64_t kPerPendingEntry = 128;
  constexpr uint64_t kFixed = uint64_t{1} << 20;
  const uint64_t codes = e.live_codes.stride() * e.live_codes.len();
  const uint64_t raw = e.live_vraw ? e.live_vraw->stride() * e.live_vraw->len() : 0;
  uint64_t pending = 0;
  for (const WalEntry& w : e.pending_entries) {
    pending += kPerPendingEntry + w.id.size() + 2 * w.indices.size() + w.qjl_signs.size() +
               w.metadata_json.size() + w.raw_vector.size();
  }
  const uint64_t parsed = e.metadata.parsed_size();
  const uint64_t entries = e.metadata.size();
  return kFixed + 2 * codes + raw + e.id_pool.slot_count() * kPerId +
         (entries > parsed ? entries - parsed : 0) * kPerMetadataEntry + parsed * kPerParsedMetadataEntry + pending;
}

}  // namespace

std::string CollectionRef::key() const {
  std::string k;
  k.reserve(tenant.size() + database.size() + collection.size() + 2);
  k.append(tenant).append("/").append(database).append("/").append(collection);
  return k;
}

struct CollectionRegistry::Impl {
  struct Waiter {
    LockMode mode = LockMode::kShared;
    bool granted = false;
    // A measurement that reads the files instead once a job has the lock:
    // it leaves the queue (`yielded`) rather than wait for the job's end.
    bool yields_to_jobs = false;
    bool yielded = false;
    std::condition_variable_any cv;  // any: its wait can also end on a stop token
  };

  struct Entry {
    CollectionRef ref;
    // ---- guarded by Impl::mu ----
    uint64_t shared_holders = 0;
    bool exclusive_holder = false;
    // The slot's engine is being closed or dropped outside mu: no grants.
    bool closing = false;
    std::deque<Waiter*> waiters;
    bool has_engine = false;  // mirrors `engine` for decisions under mu
    // The engine holds writes its directory has only in logged form (wal.log,
    // metadata.wal, segments): whoever takes it out of the slot closes it, so
    // the directory then holds what a close leaves.
    bool dirty = false;
    // False when the engine must not outlive its holders (its open recovered
    // logged writes twice in a row).
    bool cacheable = true;
    uint64_t estimate = 0;
    uint64_t last_use = 0;
    uint64_t open_engines = 0;  // engines open on this directory right now
    // A job holds the lock and has closed the writes an earlier request
    // buffered: until it ends, the directory holds what a close leaves plus
    // the job's own progress (see Lease::begin_job).
    bool job_running = false;
    // ---- guarded by slot_mu (taken before mu, never while holding it) ----
    std::mutex slot_mu;
    std::unique_ptr<Engine> engine;
    // The engine's flush threshold as opened (see Lease::engine).
    uint64_t flush_threshold = 0;

    bool held() const { return shared_holders > 0 || exclusive_holder; }
  };

  explicit Impl(RegistryOptions o) : options(std::move(o)) {}

  RegistryOptions options;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
  uint64_t tick = 0;
  RegistryCounters counters;
  std::mutex create_mu;

  // ---- under mu ----
  Entry& entry_for(const CollectionRef& ref) {
    std::unique_ptr<Entry>& slot = entries[ref.key()];
    if (!slot) {
      slot = std::make_unique<Entry>();
      slot->ref = ref;
    }
    return *slot;
  }

  static bool compatible(const Entry& e, LockMode mode) {
    if (e.closing || e.exclusive_holder) return false;
    return mode == LockMode::kShared || e.shared_holders == 0;
  }

  static void grant(Entry& e, LockMode mode) {
    if (mode == LockMode::kShared) {
      ++e.shared_holders;
    } else {
      e.exclusive_holder = true;
    }
  }

  // Serves waiters from the front while they fit: a run of shared waiters
  // together, or one exclusive waiter.
  static void grant_waiters(Entry& e) {
    while (!e.waiters.empty() && compatible(e, e.waiters.front()->mode)) {
      Waiter* w = e.waiters.front();
      e.waiters.pop_front();
      grant(e, w->mode);
      w->granted = true;
      w->cv.notify_one();
    }
  }

  // A job has the lock now: every measurement waiting for it leaves the queue.
  static void release_yielding_waiters(Entry& e) {
    for (auto it = e.waiters.begin(); it != e.waiters.end();) {
      Waiter* w = *it;
      if (!w->yields_to_jobs) {
        ++it;
        continue;
      }
      it = e.waiters.erase(it);
      w->yielded = true;
      w->cv.notify_one();
    }
  }

  // Defined below Lease::State.
  Lease lease_on(Entry& e, LockMode mode);
  // Waits for the lock in `mode`, FIFO; nothing once `gone` has stopped by
  // the time the lease would be returned, nor, for a waiter that
  // `yields_to_jobs`, once a job has begun on the collection.
  std::optional<Lease> take(const CollectionRef& ref, LockMode mode, std::stop_token gone, bool yields_to_jobs);

  void forget_if_idle(Entry& e) {
    if (e.held() || e.closing || !e.waiters.empty() || e.has_engine) return;
    entries.erase(e.ref.key());
  }

  void note_open(Entry& e) {
    ++counters.engine_opens;
    ++e.open_engines;
    counters.max_engines_per_directory = std::max(counters.max_engines_per_directory, e.open_engines);
  }
  void note_release(Entry& e) {
    ++counters.engine_closes;
    --e.open_engines;
  }

  // ---- without mu ----
  void note_open_locked(Entry& e) {
    std::lock_guard<std::mutex> g(mu);
    note_open(e);
  }
  void note_release_locked(Entry& e) {
    std::lock_guard<std::mutex> g(mu);
    note_release(e);
  }
  // A slot just filled by an open or just emptied holds no writes.
  void set_slot_locked(Entry& e, bool has_engine, uint64_t estimate, bool cacheable) {
    std::lock_guard<std::mutex> g(mu);
    e.has_engine = has_engine;
    e.estimate = has_engine ? estimate : 0;
    e.cacheable = cacheable;
    e.dirty = false;
    e.last_use = ++tick;
  }
  bool dirty_locked(const Entry& e) {
    std::lock_guard<std::mutex> g(mu);
    return e.dirty;
  }
  void reestimate_locked(Entry& e, uint64_t estimate) {
    std::lock_guard<std::mutex> g(mu);
    e.estimate = estimate;
    e.last_use = ++tick;
  }
  void note_write_locked(Entry& e, uint64_t estimate) {
    std::lock_guard<std::mutex> g(mu);
    e.dirty = true;
    e.estimate = estimate;
    e.last_use = ++tick;
  }
  void touch_locked(Entry& e) {
    std::lock_guard<std::mutex> g(mu);
    e.last_use = ++tick;
  }

  // Closes (or, with `close` false, drops) an engine of entry `e`; the caller
  // owns it now.
  Status dispose(Entry& e, std::unique_ptr<Engine> engine, bool close) {
    if (!engine) return ok_status();
    Status s = ok_status();
    try {
      if (close) s = engine->close();
    } catch (const InternalError& broken) {
      // Lease destructors run this: the engine goes and the slot's lock
      // state is restored whatever close met.
      s = Error(broken.what());
    }
    engine.reset();
    note_release_locked(e);
    return s;
  }

  // Takes the slot's engine out (slot_mu held by the caller).
  std::unique_ptr<Engine> take_slot(Entry& e) {
    std::unique_ptr<Engine> engine = std::move(e.engine);
    if (engine) set_slot_locked(e, false, 0, true);
    return engine;
  }

  // Takes the slot's engine out and closes or drops it; slot_mu must be
  // free. kCloseIfWritten closes an engine holding writes and drops a clean
  // one (whose directory already holds what a close leaves).
  enum class Release { kDrop, kClose, kCloseIfWritten };
  Status empty_slot(Entry& e, Release how) {
    std::unique_ptr<Engine> engine;
    bool close = how == Release::kClose;
    {
      std::lock_guard<std::mutex> g(e.slot_mu);
      if (how == Release::kCloseIfWritten) close = dirty_locked(e);
      engine = take_slot(e);
    }
    return dispose(e, std::move(engine), close);
  }

  // How every engine of this registry opens: the collection's directories
  // and the registry's query table budget.
  OpenOptions open_options_for(const CollectionRef& ref, const CollectionSettings& settings) const {
    OpenOptions o = collection_open_options(options.storage_uri, options.local_root, ref.tenant, ref.database,
                                            ref.collection, settings);
    o.query_table_budget = options.query_table_budget;
    return o;
  }

  // Opens the collection's engine from its directory (slot_mu held).
  ApiResult<std::unique_ptr<Engine>> open_existing(Entry& e, const RequestId& request_id, bool& cacheable) {
    const CollectionRef& ref = e.ref;
    const std::string dir = collection_path(options.local_root, ref.tenant, ref.database, ref.collection);
    Result<CollectionManifestProbe> probe = read_manifest_probe(dir);
    if (!probe.ok()) {
      const int err = probe.error().os_errno();
      if (err == ENOENT || err == ENOTDIR) {
        return ApiError::not_found(msg::collection_not_found(ref.collection, ref.tenant, ref.database),
                                   request_id);
      }
      return map_engine_error(probe.error(), request_id);
    }
    const CollectionSettings settings{probe->d, probe->b, probe->seed, probe->metric};
    const OpenOptions open_options = open_options_for(ref, settings);
    const std::vector<std::string> dirs = open_directories(open_options);
    // An open that changed the directory recovered something (logged writes,
    // an interrupted compaction): its engine is closed so the directory holds
    // what a close leaves, and the collection is opened once more.
    for (int attempt = 0;; ++attempt) {
      const std::vector<DirFingerprint> before = fingerprints(dirs);
      Result<std::unique_ptr<Engine>> opened = Engine::open(open_options);
      if (!opened.ok()) return map_engine_error(opened.error(), request_id);
      note_open_locked(e);
      std::unique_ptr<Engine> engine = std::move(opened).value();
      if (fingerprints(dirs) == before) {
        cacheable = true;
        return engine;
      }
      if (attempt == 1) {
        cacheable = false;
        return engine;
      }
      if (Status s = dispose(e, std::move(engine), true); !s.ok()) return map_engine_error(s.error(), request_id);
    }
  }

  // After the last holder left: drops engines that must not stay, then evicts
  // least recently used engines while the cache is over its bound.
  void evict(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      uint64_t total = 0;
      Entry* victim = nullptr;
      for (auto& [key, ep] : entries) {
        Entry& e = *ep;
        if (!e.has_engine) continue;
        total += e.estimate;
        if (e.held() || e.closing || !e.waiters.empty()) continue;
        if (victim == nullptr || e.last_use < victim->last_use) victim = &e;
      }
      if (total <= options.cache_bytes || victim == nullptr) return;
      victim->closing = true;
      lock.unlock();
      (void)empty_slot(*victim, Release::kCloseIfWritten);
      lock.lock();
      ++counters.evictions;
      victim->closing = false;
      grant_waiters(*victim);
      forget_if_idle(*victim);
    }
  }
};

struct CollectionRegistry::Lease::State {
  CollectionRegistry::Impl* impl = nullptr;
  CollectionRegistry::Impl::Entry* entry = nullptr;
  LockMode mode = LockMode::kShared;
  // An exclusive lease handed out the engine (a write may have happened).
  bool touched = false;
  // The engine's buffered entries and slots when it was handed out.
  uint64_t pending_at_take = 0;
  uint64_t slots_at_take = 0;
};

// The lease of a lock just granted on `e`.
CollectionRegistry::Lease CollectionRegistry::Impl::lease_on(Entry& e, LockMode mode) {
  auto state = std::make_unique<Lease::State>();
  state->impl = this;
  state->entry = &e;
  state->mode = mode;
  return Lease(std::move(state));
}

std::optional<CollectionRegistry::Lease> CollectionRegistry::Impl::take(const CollectionRef& ref, LockMode mode,
                                                                        std::stop_token gone, bool yields_to_jobs) {
  std::unique_lock<std::mutex> lock(mu);
  Entry& e = entry_for(ref);
  if (gone.stop_requested() || (yields_to_jobs && e.job_running)) {
    forget_if_idle(e);
    return std::nullopt;
  }
  if (e.waiters.empty() && compatible(e, mode)) {
    grant(e, mode);
  } else {
    Waiter w;
    w.mode = mode;
    w.yields_to_jobs = yields_to_jobs;
    e.waiters.push_back(&w);
    // Wakes on the grant, on a job's begin (which has already taken the
    // waiter off the queue) or on `gone` (a token that cannot stop waits for
    // the other two alone).
    if (!w.cv.wait(lock, gone, [&w] { return w.granted || w.yielded; })) {
      e.waiters.erase(std::find(e.waiters.begin(), e.waiters.end(), &w));
      // An exclusive waiter at the front may have held back shared ones.
      grant_waiters(e);
      forget_if_idle(e);
      return std::nullopt;
    }
    if (w.yielded) return std::nullopt;
  }
  Lease lease = lease_on(e, mode);
  lock.unlock();  // the lease's end takes the mutex
  // A client that left while the grant was on its way gets nothing either:
  // the lease just granted ends here, so no caller checks `gone` again.
  if (gone.stop_requested()) return std::nullopt;
  return lease;
}

CollectionRegistry::CollectionRegistry(RegistryOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

CollectionRegistry::~CollectionRegistry() {
  // An engine holding writes is closed, so the directory holds what a close
  // leaves; its writes are in its logs either way, should the close fail.
  for (auto& [key, e] : impl_->entries) (void)impl_->empty_slot(*e, Impl::Release::kCloseIfWritten);
}

CollectionRegistry::Lease CollectionRegistry::acquire(const CollectionRef& ref, LockMode mode) {
  return std::move(*acquire(ref, mode, std::stop_token()));
}

std::optional<CollectionRegistry::Lease> CollectionRegistry::acquire(const CollectionRef& ref, LockMode mode,
                                                                     std::stop_token gone) {
  return impl_->take(ref, mode, std::move(gone), false);
}

std::optional<CollectionRegistry::Lease> CollectionRegistry::try_acquire(const CollectionRef& ref, LockMode mode) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  Impl::Entry& e = impl_->entry_for(ref);
  if (!e.waiters.empty() || !Impl::compatible(e, mode)) {
    impl_->forget_if_idle(e);
    return std::nullopt;
  }
  Impl::grant(e, mode);
  return impl_->lease_on(e, mode);
}

std::optional<CollectionRegistry::Lease> CollectionRegistry::acquire_unless_job(const CollectionRef& ref,
                                                                               LockMode mode) {
  return impl_->take(ref, mode, std::stop_token(), true);
}

bool CollectionRegistry::job_running(const CollectionRef& ref) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  const auto it = impl_->entries.find(ref.key());
  return it != impl_->entries.end() && it->second->job_running;
}

std::unique_lock<std::mutex> CollectionRegistry::lock_creations() {
  return std::unique_lock<std::mutex>(impl_->create_mu);
}

const RegistryOptions& CollectionRegistry::options() const { return impl_->options; }

RegistryCounters CollectionRegistry::counters() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  RegistryCounters c = impl_->counters;
  c.cached_engines = 0;
  c.cached_bytes = 0;
  for (const auto& [key, e] : impl_->entries) {
    c.waiters += e->waiters.size();
    if (!e->has_engine) continue;
    ++c.cached_engines;
    c.cached_bytes += e->estimate;
  }
  c.entries = impl_->entries.size();
  return c;
}

// ---- Lease ----

CollectionRegistry::Lease::Lease(std::unique_ptr<State> state) : state_(std::move(state)) {}
CollectionRegistry::Lease::Lease(Lease&& other) noexcept = default;

CollectionRegistry::Lease& CollectionRegistry::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Lease old(std::move(*this));  // released at the end of this scope
    state_ = std::move(other.state_);
  }
  return *this;
}

CollectionRegistry::Lease::~Lease() {
  if (!state_) return;
  Impl& impl = *state_->impl;
  Impl::Entry& e = *state_->entry;
  // An exclusive lease that took the engine and ends without finish_write()
  // (a refusal, a failed write) leaves the engine in the cache when it
  // neither buffered an entry nor took a slot: it holds what a fresh open of
  // the directory holds (stores through the maps reach the files either way).
  bool changed = state_->touched;
  if (state_->touched && !impl.options.open_per_request) {
    std::lock_guard<std::mutex> g(e.slot_mu);
    if (e.engine) {
      changed = e.engine->pending_entries.size() != state_->pending_at_take ||
                e.engine->id_pool.slot_count() != state_->slots_at_take;
      e.engine->wal_flush_threshold = e.flush_threshold;
    }
  }
  std::unique_lock<std::mutex> lock(impl.mu);
  const bool last = state_->mode == LockMode::kExclusive || e.shared_holders == 1;
  // Otherwise it is dropped unclosed, as after a failed engine operation:
  // its logged writes are recovered by the next open. The last holder closes
  // an engine that may not be cached.
  const bool drop = e.has_engine && state_->mode == LockMode::kExclusive && changed;
  const bool close = !drop && e.has_engine && last && (impl.options.open_per_request || !e.cacheable);
  if (drop || close) {
    e.closing = true;
    lock.unlock();
    (void)impl.empty_slot(e, close ? Impl::Release::kClose : Impl::Release::kDrop);
    lock.lock();
    e.closing = false;
  }
  if (state_->mode == LockMode::kShared) {
    --e.shared_holders;
  } else {
    e.exclusive_holder = false;
    e.job_running = false;
  }
  e.last_use = ++impl.tick;
  Impl::grant_waiters(e);
  impl.forget_if_idle(e);
  if (!impl.options.open_per_request) impl.evict(lock);
}

const CollectionRef& CollectionRegistry::Lease::ref() const { return state_->entry->ref; }
LockMode CollectionRegistry::Lease::mode() const { return state_->mode; }

ApiResult<Engine*> CollectionRegistry::Lease::engine(const RequestId& request_id) {
  Impl& impl = *state_->impl;
  Impl::Entry& e = *state_->entry;
  std::lock_guard<std::mutex> g(e.slot_mu);
  if (!e.engine) {
    bool cacheable = true;
    ApiResult<std::unique_ptr<Engine>> opened = impl.open_existing(e, request_id, cacheable);
    if (!opened.ok()) return opened.error();
    e.engine = std::move(opened.value());
    e.flush_threshold = e.engine->wal_flush_threshold;
    impl.set_slot_locked(e, true, memory_estimate(*e.engine), cacheable);
  } else if (state_->mode == LockMode::kExclusive) {
    // Reads since the last estimate may have parsed the metadata; with no
    // reader left, the engine can be measured again.
    impl.reestimate_locked(e, memory_estimate(*e.engine));
  } else {
    impl.touch_locked(e);
  }
  if (state_->mode == LockMode::kExclusive) {
    state_->touched = true;
    state_->pending_at_take = e.engine->pending_entries.size();
    state_->slots_at_take = e.engine->id_pool.slot_count();
    // The engine flushes inside a write once the entries it buffers reach
    // its threshold. In the model every request starts with none buffered,
    // so a write flushes exactly when it alone reaches the threshold; the
    // entries earlier requests left are counted on top. (A flush takes the
    // graph out of use, a close does not: when the flush comes matters.)
    const uint64_t pending = e.engine->pending_entries.size();
    e.engine->wal_flush_threshold =
        pending > UINT64_MAX - e.flush_threshold ? UINT64_MAX : pending + e.flush_threshold;
  }
  return e.engine.get();
}

std::optional<ApiError> CollectionRegistry::Lease::finish_write(const RequestId& request_id,
                                                                const Status& written) {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "finish_write needs an exclusive lease");
  Impl& impl = *state_->impl;
  Impl::Entry& e = *state_->entry;
  state_->touched = false;
  {
    std::lock_guard<std::mutex> g(e.slot_mu);
    // Every write the engine returned is in wal.log already (and its codes in
    // the mapped record files), so a killed process loses nothing: the engine
    // stays, and its next flush or close writes the rest. An engine that
    // failed a write may hold changes its log lacks, or be unusable: it is
    // closed, as the open-per-request model closes every engine.
    if (e.engine && written.ok() && !impl.options.open_per_request && e.engine->check_open().ok()) {
      Engine& engine = *e.engine;
      engine.wal_flush_threshold = e.flush_threshold;
      // The entries buffered over requests reached the threshold: they are
      // folded in by a flush, in proportion to them. A flush would take a
      // graph out of use where the model's closes keep it, so an engine with
      // a graph is closed instead (once per threshold's worth of writes).
      const bool flush_due = engine.pending_entries.size() >= e.flush_threshold;
      const bool graph_state = engine.manifest.index_state.has_value() || !engine.graph_ids.slots.empty();
      if (!flush_due || (!graph_state && engine.flush().ok())) {
        impl.note_write_locked(e, memory_estimate(engine));
        return std::nullopt;
      }
    }
  }
  return map_unit_result(impl.empty_slot(e, Impl::Release::kClose), request_id);
}

Status CollectionRegistry::Lease::settle() {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "settle needs an exclusive lease");
  Impl::Entry& e = *state_->entry;
  if (!state_->impl->dirty_locked(e)) return ok_status();
  return state_->impl->empty_slot(e, Impl::Release::kClose);
}

Status CollectionRegistry::Lease::begin_job() {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "begin_job needs an exclusive lease");
  MIVO_TRY(settle());
  Impl& impl = *state_->impl;
  std::lock_guard<std::mutex> g(impl.mu);
  state_->entry->job_running = true;
  Impl::release_yielding_waiters(*state_->entry);
  return ok_status();
}

Status CollectionRegistry::settle(const CollectionRef& ref) { return acquire(ref, LockMode::kExclusive).settle(); }

Status CollectionRegistry::Lease::drop_engine() {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "drop_engine needs an exclusive lease");
  const bool wrote = state_->touched;
  state_->touched = false;
  return state_->impl->empty_slot(*state_->entry, wrote ? Impl::Release::kClose : Impl::Release::kCloseIfWritten);
}

void CollectionRegistry::Lease::discard_engine() {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "discard_engine needs an exclusive lease");
  state_->touched = false;
  (void)state_->impl->empty_slot(*state_->entry, Impl::Release::kDrop);
}

std::optional<ApiError> CollectionRegistry::Lease::create(const CollectionSettings& settings,
                                                          const RequestId& request_id) {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "create needs an exclusive lease");
  Impl& impl = *state_->impl;
  Impl::Entry& e = *state_->entry;
  if (Status s = drop_engine(); !s.ok()) return map_engine_error(s.error(), request_id);
  Result<std::unique_ptr<Engine>> opened = Engine::open(impl.open_options_for(e.ref, settings));
  if (!opened.ok()) return map_engine_error(opened.error(), request_id);
  impl.note_open_locked(e);
  return map_unit_result(impl.dispose(e, std::move(opened).value(), true), request_id);
}

}  // namespace mivo::server
