// The shared server state every handler receives: built once at start. Copies
// share everything but the texts and the worker limit, so all requests see the
// same auth state, quotas, locks and metrics. Nothing in it changes after start
// except what sits behind its locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/metrics.h"
#include "stores/auth_store.h"
#include "stores/quota_store.h"

namespace mivo::server {

class AnswerBudget;
class BlockingPool;
class CollectionRegistry;
class JobWorkers;
class SharedJobTable;

struct MetricsRefresh {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last;  // end of the last gauge walk
  bool walking = false;  // a gauge walk is under way: no second one starts
};

struct AppState {
  std::shared_ptr<const AuthState> auth;
  std::shared_ptr<const QuotaState> quotas;
  std::string storage_uri;
  std::string local_root;  // the data root: base of every directory the server reads or writes
  std::string auth_store_path;
  std::string quota_store_path;
  std::string job_store_path;
  MetricsHandle metrics;
  std::shared_ptr<MetricsRefresh> metrics_last_refresh;
  // Where sessions run engine work; null in unit tests that call dispatch
  // directly (the work then runs on the caller's thread).
  std::shared_ptr<BlockingPool> blocking;
  // Every use of a collection goes through it: its lock and its cached engine.
  std::shared_ptr<CollectionRegistry> collections;
  uint64_t job_workers = 2;
  // Every job record and the next job number, behind one lock.
  std::shared_ptr<SharedJobTable> jobs;
  // The threads started jobs run on; null in unit tests that only look at the table.
  std::shared_ptr<JobWorkers> job_runner;
  // What HTTP/2 answers waiting to be sent may hold, shared by every
  // connection; null in unit tests (each connection then has a budget of its
  // own with the default limits). Its stall bound is also the one HTTP/1.1
  // answers are written under.
  std::shared_ptr<AnswerBudget> http2_answers;
};

}  // namespace mivo::server
