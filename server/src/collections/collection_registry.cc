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

#include "api/server_messages.h"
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
// layout beside the codes, and a per-entry share for the id pool, the
// metadata store and the text index. Cheap to compute (stats() would parse
// every metadata entry to measure it).
uint64_t memory_estimate(const Engine& e) {
  constexpr uint64_t kPerId = 64;
  constexpr uint64_t kPerMetadataEntry = 128;
  constexpr uint64_t kFixed = uint64_t{1} << 20;
  const uint64_t codes = e.live_codes.stride() * e.live_codes.len();
  const uint64_t raw = e.live_vraw ? e.live_vraw->stride() * e.live_vraw->len() : 0;
  return kFixed + 2 * codes + raw + e.id_pool.live_count() * kPerId + e.metadata.size() * kPerMetadataEntry;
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
    std::condition_variable cv;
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
    // False when the engine must not outlive its holders (its open recovered
    // logged writes twice in a row).
    bool cacheable = true;
    uint64_t estimate = 0;
    uint64_t last_use = 0;
    uint64_t open_engines = 0;  // engines open on this directory right now
    // ---- guarded by slot_mu (taken before mu, never while holding it) ----
    std::mutex slot_mu;
    std::unique_ptr<Engine> engine;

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
  void set_slot_locked(Entry& e, bool has_engine, uint64_t estimate, bool cacheable) {
    std::lock_guard<std::mutex> g(mu);
    e.has_engine = has_engine;
    e.estimate = has_engine ? estimate : 0;
    e.cacheable = cacheable;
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

  // Takes the slot's engine out and closes (or drops) it; slot_mu must be free.
  Status empty_slot(Entry& e, bool close) {
    std::unique_ptr<Engine> engine;
    {
      std::lock_guard<std::mutex> g(e.slot_mu);
      engine = take_slot(e);
    }
    return dispose(e, std::move(engine), close);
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
    const OpenOptions open_options = collection_open_options(options.storage_uri, options.local_root, ref.tenant,
                                                             ref.database, ref.collection, settings);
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
      (void)empty_slot(*victim, false);  // clean: a drop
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
};

CollectionRegistry::CollectionRegistry(RegistryOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

CollectionRegistry::~CollectionRegistry() {
  for (auto& [key, e] : impl_->entries) e->engine.reset();
}

CollectionRegistry::Lease CollectionRegistry::acquire(const CollectionRef& ref, LockMode mode) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  Impl::Entry& e = impl_->entry_for(ref);
  if (e.waiters.empty() && Impl::compatible(e, mode)) {
    Impl::grant(e, mode);
  } else {
    Impl::Waiter w;
    w.mode = mode;
    e.waiters.push_back(&w);
    w.cv.wait(lock, [&w] { return w.granted; });
  }
  auto state = std::make_unique<Lease::State>();
  state->impl = impl_.get();
  state->entry = &e;
  state->mode = mode;
  return Lease(std::move(state));
}

std::optional<CollectionRegistry::Lease> CollectionRegistry::try_acquire(const CollectionRef& ref, LockMode mode) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  Impl::Entry& e = impl_->entry_for(ref);
  if (!e.waiters.empty() || !Impl::compatible(e, mode)) {
    impl_->forget_if_idle(e);
    return std::nullopt;
  }
  Impl::grant(e, mode);
  auto state = std::make_unique<Lease::State>();
  state->impl = impl_.get();
  state->entry = &e;
  state->mode = mode;
  return Lease(std::move(state));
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
  std::unique_lock<std::mutex> lock(impl.mu);
  const bool last = state_->mode == LockMode::kExclusive || e.shared_holders == 1;
  // An exclusive lease that wrote without finish_write() drops the engine
  // unclosed, as after a failed engine operation. The last holder closes an
  // engine that may not be cached.
  const bool drop = e.has_engine && state_->mode == LockMode::kExclusive && state_->touched;
  const bool close = !drop && e.has_engine && last && (impl.options.open_per_request || !e.cacheable);
  if (drop || close) {
    e.closing = true;
    lock.unlock();
    (void)impl.empty_slot(e, close);
    lock.lock();
    e.closing = false;
  }
  if (state_->mode == LockMode::kShared) {
    --e.shared_holders;
  } else {
    e.exclusive_holder = false;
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
  if (state_->mode == LockMode::kExclusive && !state_->touched) {
    // A writer starts from a fresh open, as in the open-per-request model: an
    // engine that served reads holds the same data, but reads leave traces in
    // memory (parsed metadata entries) that a flush writes out in another
    // byte form.
    state_->touched = true;
    (void)impl.dispose(e, impl.take_slot(e), false);
  }
  if (e.engine) {
    impl.touch_locked(e);
    return e.engine.get();
  }
  bool cacheable = true;
  ApiResult<std::unique_ptr<Engine>> opened = impl.open_existing(e, request_id, cacheable);
  if (!opened.ok()) return opened.error();
  e.engine = std::move(opened.value());
  impl.set_slot_locked(e, true, memory_estimate(*e.engine), cacheable);
  return e.engine.get();
}

std::optional<ApiError> CollectionRegistry::Lease::finish_write(const RequestId& request_id) {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "finish_write needs an exclusive lease");
  state_->touched = false;
  return map_unit_result(state_->impl->empty_slot(*state_->entry, true), request_id);
}

Status CollectionRegistry::Lease::drop_engine() {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "drop_engine needs an exclusive lease");
  const bool wrote = state_->touched;
  state_->touched = false;
  return state_->impl->empty_slot(*state_->entry, wrote);
}

std::optional<ApiError> CollectionRegistry::Lease::create(const CollectionSettings& settings,
                                                          const RequestId& request_id) {
  MIVO_CHECK(state_->mode == LockMode::kExclusive, "create needs an exclusive lease");
  Impl& impl = *state_->impl;
  Impl::Entry& e = *state_->entry;
  if (Status s = drop_engine(); !s.ok()) return map_engine_error(s.error(), request_id);
  const CollectionRef& ref = e.ref;
  Result<std::unique_ptr<Engine>> opened = Engine::open(collection_open_options(
      impl.options.storage_uri, impl.options.local_root, ref.tenant, ref.database, ref.collection, settings));
  if (!opened.ok()) return map_engine_error(opened.error(), request_id);
  impl.note_open_locked(e);
  return map_unit_result(impl.dispose(e, std::move(opened).value(), true), request_id);
}

}  // namespace mivo::server
