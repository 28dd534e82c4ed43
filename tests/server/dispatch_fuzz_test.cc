// Drives the dispatch fuzz target (fuzz/dispatch_fuzz_target.cc) over seeds
// that reach every route with a key and a well-formed body, so mutations
// explore the checks behind authentication and body extraction too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/fuzz/fuzz_driver.h"

namespace mivo::server {
namespace {

// Each seed follows the target's input form. The key block ends with an empty line, so a body
// follows directly. The fuzz target keeps one static fixture, and run_fuzz_rounds feeds the seeds
// in order before mutating them. That order means collection c exists for the later routes, the
// snapshot exists before restore, and the DELETE comes last.
std::vector<std::string> seeds() {
  const std::string key = "Authorization: ApiKey mivodev\nContent-Type: application/json\nX-Request-Id: r\n\n";
  const std::string p = "/v1/tenants/dev/databases/db/collections";
  return {
      "GET /healthz\n\n",
      "GET /metrics\n" + key,
      "POST " + p + "\n" + key + R"({"name":"c","dimension":4,"bits":4,"seed":7,"metric":"cosine"})",
      "GET " + p + "\n" + key,
      "POST " + p + "/c/add\n" + key +
          R"({"ids":["a","b"],"embeddings":[[1,0,0,0],[0,1,0,0]],"metadatas":[{"k":1},{"k":"x"}],"documents":["d","e"]})",
      "POST " + p + "/c/upsert\n" + key + R"({"ids":["a"],"embeddings":[[0,0,1,0]],"metadatas":[{"k":2}]})",
      "POST " + p + "/c/delete\n" + key + R"({"ids":["a"],"filter":{"k":{"$in":[1,2]}}})",
      "POST " + p + "/c/get\n" + key + R"({"ids":["a","b"],"filter":{"k":{"$gte":1}},"include":["metadatas","documents"],"limit":5})",
      "POST " + p + "/c/query\n" + key +
          R"({"query_embeddings":[[0.5,0.5,0,0]],"top_k":3,"filter":{"$and":[{"k":1},{"k":{"$ne":2}}]},"include":["distances","metadatas"]})",
      "POST " + p + "/c/compact\n" + key + "{}",
      "POST " + p + "/c/index\n" + key + "{}",
      "POST " + p + "/c/snapshot\n" + key + R"({"snapshot_name":"s1"})",
      "POST " + p + "/c/restore\n" + key + R"({"snapshot_name":"s1"})",
      "GET " + p + "/c/jobs\n" + key,
      "GET /v1/tenants/dev/databases/db/quota_usage\n" + key,
      "GET /v1/jobs/job_1\n" + key,
      "POST /v1/jobs/job_1/cancel\n" + key,
      "POST /v1/jobs/job_1/retry\n" + key,
      "POST /v1/tenants/%2E%2E/databases/%2F/collections/a%5Cb/query\n" + key + "{}",
      "DELETE " + p + "/c\n" + key,
  };
}

// The RNG seed is fixed, so a failure's printed round can be replayed exactly.
TEST(DispatchFuzz, HostileRequestsGetAnAnswerThatIsNotAServerFault) {
  test::run_fuzz_rounds(seeds(), 10000, 20261212);
}

}  // namespace
}  // namespace mivo::server
