// Fuzz target: one request through dispatch (route, authentication, head
// checks, body extraction, handler) against a real data root in a scratch
// directory. The input reads like a request without its version:
//
//   METHOD TARGET\n
//   Name: value\n        (header fields, up to an empty line)
//   \n
//   body bytes
//
// Beyond memory errors it stops on an answer no hostile input may cause: a
// status outside 200..599 or a 500 (a client's bytes are never the server's
// fault). Handlers run on the calling thread; submitted jobs run on the job
// threads, as in the server.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/pipeline.h"
#include "base/app_state.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "jobs/job_table.h"
#include "jobs/job_workers.h"

namespace {

using namespace mivo::server;

struct Fixture {
  Fixture() {
    char templ[] = "/tmp/mivo-dispatch-fuzz-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    root = templ;
    app.auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
    app.quotas = std::make_shared<const QuotaState>();
    app.storage_uri = root;
    app.local_root = root;
    app.job_store_path = root + "/job_store.json";
    app.metrics = std::make_shared<MetricsRegistry>(default_histogram_buckets());
    app.metrics_last_refresh = std::make_shared<MetricsRefresh>();
    app.collections = std::make_shared<CollectionRegistry>(RegistryOptions{root, root});
    mivo::Result<JobTable> jobs = open_job_table(app.job_store_path);
    if (!jobs.ok()) std::abort();
    app.jobs = std::make_shared<SharedJobTable>(std::move(jobs).value());
    app.job_runner = std::make_shared<JobWorkers>(app.job_workers);
  }
  ~Fixture() {
    app = AppState();
    (void)mivo::remove_tree_if_exists(root);
  }
  std::string root;
  AppState app;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string_view take_line(std::string_view& in) {
  const size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Request req;
  const std::string_view first = take_line(in);
  const size_t space = first.find(' ');
  req.method = std::string(first.substr(0, space));
  req.set_target(space == std::string_view::npos ? std::string() : std::string(first.substr(space + 1)));
  for (int fields = 0; fields < 32 && !in.empty();) {
    const std::string_view line = take_line(in);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.add(std::string(line.substr(0, colon)), std::string(value));
    ++fields;
  }
  req.body = std::string(in);
  const Response res = dispatch(std::move(req), fixture().app);
  if (res.status < 200 || res.status > 599 || res.status == 500) std::abort();
  return 0;
}
