// In-process server state for tests that call dispatch(): the development
// auth store, no quotas, a metrics registry, and a collection registry over
// the given data root; and one authenticated request through the pipeline.
#pragma once

#include <memory>
#include <string>

#include "api/pipeline.h"
#include "app/app_state.h"
#include "collections/collection_registry.h"
#include "metrics/metrics.h"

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

}  // namespace mivo::server::test_app
