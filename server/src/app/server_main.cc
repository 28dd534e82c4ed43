#include "app/server_main.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/data_root_lock.h"
#include "app/settings.h"
#include "app/startup_diagnostic.h"
#include "base/app_state.h"
#include "base/logging.h"
#include "base/malloc_tuning.h"
#include "base/metrics.h"
#include "base/server_messages.h"
#include "collections/collection_registry.h"
#include "http/answer_budget.h"
#include "http/asio.h"
#include "http/blocking_pool.h"
#include "http/io_context_pool.h"
#include "http/listener.h"
#include "http/socket_address.h"
#include "jobs/dir_replace.h"
#include "jobs/job_dispatch.h"
#include "jobs/job_table.h"
#include "jobs/job_workers.h"
#include "stores/auth_store.h"
#include "stores/quota_store.h"

namespace mivo::server {

namespace {

[[noreturn]] void die(std::string_view fixed_text, std::string_view diagnostic) {
  const std::string line = msg::fatal(fixed_text, diagnostic) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(kFatalExitCode);
}

// Seconds past about three years would overflow the timers' clock; no stall
// bound that long differs from none.
AnswerLimits http2_answer_limits(const Settings& s) {
  constexpr uint64_t kMaxStallSeconds = uint64_t{100'000'000};
  return AnswerLimits{s.http2_held_bytes, s.http2_held_bytes_total,
                      std::chrono::seconds(std::min(s.http2_stall_seconds, kMaxStallSeconds))};
}

}  // namespace

int server_main() {
  tune_malloc();
  // A write to a closed connection must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  const EnvLookup env = process_env;

  // 1. Logging.
  const bool color = log_colors_enabled(env);
  const std::optional<std::string> filter_text = env(kLogFilterVariable);
  ParsedLogFilter filter = parse_log_filter(filter_text ? *filter_text : kDefaultLogFilter);
  for (const std::string& w : filter.warnings) std::fprintf(stderr, "%s\n", w.c_str());
  if (Status s = install_logging(std::move(filter.filter), color); !s.ok()) {
    die(msg::fatal_subscriber(), s.error().text());
  }

  // 2. Metrics recorder.
  std::vector<HistogramBuckets> buckets = default_histogram_buckets();
  for (const HistogramBuckets& b : buckets) {
    if (b.upper_bounds.empty()) die(msg::fatal_histogram_buckets(), b.name);
  }
  Result<MetricsHandle> metrics = install_metrics_recorder(std::move(buckets));
  if (!metrics.ok()) die(msg::fatal_metrics_recorder(), metrics.error().text());

  // 3. Settings.
  const Settings settings = read_settings(env);

  // 4. Listen address, start event and bind come before anything touches the
  // data root: a second server on a busy port stops here with no file read,
  // created or rewritten, and no job started.
  const std::string addr_text = server_addr_text(env);
  const std::optional<SocketAddress> addr = parse_socket_address(addr_text);
  if (!addr) die(msg::fatal_server_addr(), msg::bad_socket_address());

  log_event(LogLevel::kInfo, kServerTarget, msg::starting_server(),
            {{"addr", addr->text()},
             {"auth_store", settings.auth_store_path},
             {"quota_store", settings.quota_store_path},
             {"job_store", settings.job_store_path},
             {"job_workers", std::to_string(settings.job_workers)}});

  IoContextPool io(IoContextPool::default_threads());
  tcp::acceptor acceptor(io.at(0));
  if (boost::system::error_code ec = open_listener(acceptor, *addr)) {
    die(msg::fatal_bind(), error_code_diagnostic(ec));
  }

  // 5. One server per data root, before any store file is read or written.
  Result<UniqueFd> root_lock = lock_data_root(settings.local_root);
  if (!root_lock.ok()) die(msg::fatal_data_root_lock(), error_diagnostic(root_lock.error()));

  // 6. Stores.
  Result<AuthState> auth = load_auth_store(settings.auth_store_path);
  if (!auth.ok()) die(msg::fatal_auth_store(), error_diagnostic(auth.error()));
  Result<QuotaState> quotas = load_quota_store(settings.quota_store_path);
  if (!quotas.ok()) die(msg::fatal_quota_store(), error_diagnostic(quotas.error()));
  Result<JobTable> jobs = open_job_table(settings.job_store_path);
  if (!jobs.ok()) die(msg::fatal_job_store(), error_diagnostic(jobs.error()));
  // A copy a killed snapshot or restore was building; the collection it was
  // meant for is whole (the old tree or the new one).
  if (Status s = clean_job_staging(settings.local_root); !s.ok()) {
    die(msg::fatal_job_store(), error_diagnostic(s.error()));
  }

  // 7. Shared state.
  auto app = std::make_shared<AppState>();
  app->auth = std::make_shared<const AuthState>(std::move(auth).value());
  app->quotas = std::make_shared<const QuotaState>(std::move(quotas).value());
  app->storage_uri = settings.storage_uri;
  app->local_root = settings.local_root;
  app->auth_store_path = settings.auth_store_path;
  app->quota_store_path = settings.quota_store_path;
  app->job_store_path = settings.job_store_path;
  app->metrics = std::move(metrics).value();
  app->metrics_last_refresh = std::make_shared<MetricsRefresh>();
  app->blocking = std::make_shared<BlockingPool>(BlockingPool::default_threads());
  app->job_workers = settings.job_workers;
  app->collections = std::make_shared<CollectionRegistry>(
      RegistryOptions{.local_root = settings.local_root,
                      .storage_uri = settings.storage_uri,
                      .query_table_budget = settings.query_table_budget});
  app->jobs = std::make_shared<SharedJobTable>(std::move(jobs).value());
  app->job_runner = std::make_shared<JobWorkers>(settings.job_workers);
  app->http2_answers = std::make_shared<AnswerBudget>(http2_answer_limits(settings));

  // First dispatch: queued jobs, those just recovered included, start now.
  dispatch_jobs(*app);

  // 8. Serve until the process is killed.
  net::co_spawn(io.at(0), accept_loop(acceptor, app, io), [](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown error";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    die(msg::fatal_serve(), what);
  });
  io.run();
  return 0;
}

}  // namespace mivo::server
