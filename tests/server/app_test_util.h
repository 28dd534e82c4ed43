// In-process server state for tests that call dispatch(): the development
// auth store, no quotas, a metrics registry, and a collection registry over
// the given data root; one authenticated request through the pipeline; and
// seeded rows to write.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/pipeline.h"
#include "base/app_state.h"
#include "base/metrics.h"
#include "collections/collection_registry.h"
#include "storage/engine/batch_row.h"

namespace mivo::server::test_app {

inline AppState app_at(RegistryOptions options) {
  AppState app;
  app.auth = std::make_shared<const AuthState>(build_auth_state(default_auth_store()));
  app.quotas = std::make_shared<const QuotaState>();
  app.metrics = std::make_shared<MetricsRegistry>(default_histogram_buckets());
  app.metrics_last_refresh = std::make_shared<MetricsRefresh>();
  app.local_root = options.local_root;
  app.storage_uri = options.storage_uri;
  app.collections = std::make_shared<CollectionRegistry>(std::move(options));
  return app;
}

// With the development key; a body is sent as JSON.
inline Response send(AppState& app, std::string method, std::string target, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.set_target(std::move(target));
  r.headers.add("Authorization", "ApiKey mivodev");
  if (!body.empty()) {
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return dispatch(std::move(r), app);
}

// Rows "id<first>".."id<first+count-1>" of dimension `dim`, each vector a
// fixed pattern of its number.
inline std::vector<BatchRow> patterned_rows(int first, int count, uint64_t dim) {
  std::vector<BatchRow> out;
  for (int i = first; i < first + count; ++i) {
    BatchRow r;
    r.id = "id" + std::to_string(i);
    for (uint64_t j = 0; j < dim; ++j) r.vector.push_back(static_cast<float>((i * 7 + j * 3) % 11) - 5.0f);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace mivo::server::test_app
