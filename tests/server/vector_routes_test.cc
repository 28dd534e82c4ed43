// The vector routes (query, get, add, upsert, delete) of the built program,
// over loopback. Faults caught:
//   - a wrong status, error code or text, or an answer body that differs from
//     the fixed one where the route fixes it (include sets, empty pages,
//     mutation and delete answers);
//   - top_k / n_results / offset read wrongly: the default, the precedence,
//     the page, sums up to 2^64-1 that overflow, allocate or crash;
//   - a refused add that keeps rows (a stored id at row 5,500 of 6,000, a
//     repeated id, values beyond single precision, an over-long id), or whose
//     refused ids stay taken;
//   - engine refusals caused by the request answered 500 instead of 400;
//   - report-mode failures at the wrong index, with the wrong text or order;
//   - a filter get or delete after an index build that leaves matches out;
//   - search metrics recorded by a failing query or more than once per request;
//   - a missing collection that is created by a read or write;
//   - HTTP/2 answering a vector route differently from HTTP/1.1;
//   - writes lost, or errors seen, while clients add, query, delete and read
//     quota usage on one collection at once.
// Collections are prepared on disk before the server starts, with the
// server's own open settings, so each table starts from known contents.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "collections/collection_directories.h"
#include "server/http2_client_test.h"
#include "server/server_process.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/write_mode.h"

namespace mivo::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The dimension of every collection except idx, which uses 16. query_vector and rows_body default
// to it, so changing it also changes expected texts such as "expected 8, got 7" and "index 7" in
// the tables.
constexpr uint64_t kDim = 8;
// post prepends this to paths written from the database name on, such as
// "db/collections/q8/query", so table paths and the quota_usage path stay short.
const std::string kPrefix = "/v1/tenants/dev/databases/";

// ---- the data root, prepared before the server starts ----

struct Row {
  // One row as make_collection hands it to the engine. An empty meta together with a nullopt doc
  // gives a row like v5, which a get answers with {} and null.
  std::string id;
  std::vector<float> v;
  MetadataProperties meta;
  std::optional<std::string> doc;
};

// Draws d values from a standard normal distribution using the caller's generator, so each fixed
// seed gives the same vectors on every run.
std::vector<float> random_vector(std::mt19937& rng, uint64_t d) {
  std::normal_distribution<float> n;
  std::vector<float> v(d);
  for (float& x : v) x = n(rng);
  return v;
}

// Builds a collection on disk for tenant "dev" through the engine itself, using the same open
// options the server uses, then closes it. An ASSERT failing here returns only from this helper,
// so the calling test goes on. Tests that run later call this while the server is up, each for a
// name the server has not yet opened.
void make_collection(const std::string& root, const std::string& database, const std::string& name, uint64_t d,
                     Metric metric, const std::vector<Row>& rows, bool build_index = false) {
  // bits 4 for every prepared collection; only d and metric vary between callers.
  CollectionSettings settings;
  settings.d = d;
  settings.bits = 4;
  settings.metric = metric;
  auto engine = Engine::open(collection_open_options(root, root, "dev", database, name, settings));
  ASSERT_TRUE(engine.ok()) << engine.error().text();
  // An empty row list, as for "empty" and "w", skips the insert and leaves a collection with no
  // rows.
  if (!rows.empty()) {
    std::vector<BatchRow> batch;
    for (const Row& r : rows) batch.push_back(BatchRow{r.id, r.v, r.doc, r.meta});
    ASSERT_TRUE((*engine)->insert_batch(std::move(batch), WriteMode::insert).ok());
  }
  // Only idx passes build_index, so it is the only collection that starts with a graph index,
  // which FilterGetAndDeleteAfterIndexBuildFindEveryMatch depends on.
  if (build_index) {
    Status s = (*engine)->create_index(32, 64, 128, 5, 1.2);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // The engine is closed before this returns, so the server later opens a directory no other
  // handle in this process holds.
  ASSERT_TRUE((*engine)->close().ok());
}

// q8: 20 vectors; v<i> has {"i": i, "color": "red" for odd i else "blue"}
// and the document "doc<i>", except v5, which has neither.
std::vector<Row> q8_rows() {
  // The seed is reset on each call, so q8, l2c, del, h2 and h2w all hold the same vectors and
  // metadata.
  std::mt19937 rng(7);
  std::vector<Row> rows;
  for (int i = 0; i < 20; ++i) {
    Row r{"v" + std::to_string(i), random_vector(rng, kDim), {}, std::nullopt};
    // Only i == 5 skips both members. That leaves 9 red rows (odd 1 to 19 without 5) and 10 blue
    // ones (even 0 to 18), the counts checked in the filter and delete tests.
    if (i != 5) {
      r.meta = {{"i", JsonValue(i)}, {"color", JsonValue(i % 2 ? "red" : "blue")}};
      r.doc = "doc" + std::to_string(i);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// 3,000 vectors with a graph index, in two clusters far apart; "half" is true
// on the even ones, which make up one cluster. A graph walk from a zero
// query reaches only part of this collection, which a listing must not.
std::vector<Row> indexed_rows() {
  // Rows are 16-dimensional to match idx, and seed 1 fixes them.
  std::mt19937 rng(1);
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) {
    std::vector<float> v = random_vector(rng, 16);
    // Odd rows move by 100 in every coordinate, which puts them in a separate cluster. Even rows
    // carry half = true, so each half has exactly 1,500 rows.
    if (i % 2 != 0) {
      for (float& x : v) x += 100.0f;
    }
    rows.push_back(Row{"x" + std::to_string(i), v, {{"half", JsonValue(i % 2 == 0)}}, {}});
  }
  return rows;
}

class Server {
 public:
  Server() {
    // The root is named after the process id. remove_all first clears anything left there by an
    // earlier process with the same id.
    root_ = (fs::temp_directory_path() / ("mivo_vector_routes_" + std::to_string(::getpid()))).string();
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Every collection the tests read is written before the server starts. The tests that write
    // make their own collections later, so reads see known contents.
    make_collection(root_, "db", "q8", kDim, Metric::ip, q8_rows());
    make_collection(root_, "db", "l2c", kDim, Metric::l2, q8_rows());
    make_collection(root_, "db", "empty", kDim, Metric::ip, {});
    make_collection(root_, "db", "idx", 16, Metric::ip, indexed_rows(), /*build_index=*/true);
    std::vector<Row> eight;
    std::mt19937 rng(3);
    for (int i = 0; i < 8; ++i) eight.push_back(Row{"s" + std::to_string(i), random_vector(rng, kDim), {}, {}});
    // quota/c starts with the eight rows s0 to s7, which puts it two rows below the max_vectors of
    // 10 set next.
    make_collection(root_, "quota", "c", kDim, Metric::ip, eight);
    make_collection(root_, "disk", "c", kDim, Metric::ip, {});
    // A quota file in the data root. It limits database "quota" to 10 vectors and database "disk"
    // to one byte on disk; QuotaRefusals relies on both numbers.
    std::ofstream(root_ + "/quota_store.json")
        << R"({"tenant_quotas": [], "database_quotas": [)"
        << R"({"tenant": "dev", "database": "quota", "max_vectors": 10},)"
        << R"({"tenant": "dev", "database": "disk", "max_disk_bytes": 1}]})";
    // Up to five starts, each on a fresh free port. Replacing process_ drops the previous attempt.
    // If all five fail, the last process stays, and SetUp's /healthz check fails each test.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = test::free_port();
      process_ = std::make_unique<test::ServerProcess>(
          root_, test::ServerProcess::Env{{"MV_SERVER_ADDR", test::addr_of(port_)}, {"MV_LOCAL_ROOT", root_},
                                          {"NO_COLOR", "1"}});
      if (process_->wait_ready(port_)) return;
    }
  }
  // The process is dropped before its data root is deleted.
  ~Server() {
    process_.reset();
    fs::remove_all(root_);
  }
  int port() const { return port_; }
  const std::string& root() const { return root_; }
  std::string err() const { return process_->err(); }

 private:
  std::string root_;
  int port_ = 0;
  std::unique_ptr<test::ServerProcess> process_;
};

// Shared by every test of the suite. It is set only between SetUpTestSuite and TearDownTestSuite,
// and call dereferences it, so the helpers below work only inside that window.
Server* server = nullptr;

struct Answer {
  int status = 0;
  std::string body;
  // nlohmann's parse throws on a body that is not JSON, including the empty body of a request that
  // got no answer.
  json parsed() const { return json::parse(body); }
};

// Only POST gets content-type and content-length; GET requests here send an empty body.
std::string request_text(const std::string& method, const std::string& path, const std::string& body) {
  std::string r = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: ApiKey mivodev\r\n";
  if (method == "POST") r += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request on its own connection.
Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
  // Each request opens its own connection, so no state is carried between requests. Connection
  // problems are EXPECTs, so the test records them and goes on.
  test::HttpConn c(server->port());
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.send(request_text(method, path, body)));
  auto r = c.read_response(false, 60'000);
  EXPECT_TRUE(r.has_value()) << method << " " << path;
  // A request with no answer gives status 0 and an empty body. Status checks then fail instead of
  // reading a missing answer.
  if (!r) return {};
  return Answer{r->status, r->body};
}

Answer post(const std::string& collection_path, const std::string& body) {
  return call("POST", kPrefix + collection_path, body);
}

// nlohmann objects keep their keys sorted, so this dumps
// {"error":{"code":...,"message":...,"request_id":null}} in that order. Tables compare it byte for
// byte with the server's body.
std::string error_body(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}, {"request_id", nullptr}}}}.dump();
}

// Floats go through nlohmann's number output, so the server sees the same values the caller built.
std::string vec_text(const std::vector<float>& v) {
  json a = json::array();
  for (float x : v) a.push_back(x);
  return a.dump();
}

// An all-0.5 vector of kDim values. Under ip each score is 0.5 times the sum of the stored
// vector's values.
std::string query_vector() { return vec_text(std::vector<float>(kDim, 0.5f)); }

// A sample of /metrics for the collection db/<collection>, or -1 when absent.
long long metric_value(const std::string& name, const std::string& collection) {
  // Looks for the series with exactly these labels, followed by a space. stoll then reads the
  // leading integer after it; for example "...collection=\"l2c\"} 3" gives 3.
  const Answer m = call("GET", "/metrics");
  const std::string series = name + "{tenant=\"dev\",database=\"db\",collection=\"" + collection + "\"} ";
  const size_t at = m.body.find(series);
  if (at == std::string::npos) return -1;
  return std::stoll(m.body.substr(at + series.size()));
}

// Turns a JSON array of ids into strings, keeping their order, so pages can be compared as
// vectors.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const json& id : list) out.push_back(id.get<std::string>());
  return out;
}

class VectorRoutes : public ::testing::Test {
 protected:
  // One server and one data root serve the whole suite. Tests that write therefore use their own
  // collections (w, big, rep, up, del, h2w, busy), and the order tests run in does not matter for
  // the prepared ones.
  static void SetUpTestSuite() { server = new Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // /healthz is checked before and after each test, so a server that stopped during a test fails
  // that test and prints its standard error.
  void SetUp() override { ASSERT_EQ(call("GET", "/healthz").status, 200) << "mivo_server did not start"; }
  void TearDown() override {
    EXPECT_EQ(call("GET", "/healthz").status, 200) << "mivo_server stopped: " << server->err();
  }
};

// ---- query ----

struct Case {
  // One table row: expect_answers posts body to kPrefix + path and compares both the status and
  // the whole answer body.
  const char* name;
  std::string path;  // below /v1/tenants/dev/databases/
  std::string body;
  int status;
  std::string answer;  // the whole body when it is fixed, else empty
};

// Each case's status and whole answer.
void expect_answers(const std::vector<Case>& cases) {
  // Cases run in order against the same server, so a case sees the writes of those before it.
  // WriteTable's last case depends on this.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = post(c.path, c.body);
    // Only the first 300 bytes of an unexpected body are printed; the full comparison is the next
    // line.
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    EXPECT_EQ(a.body, c.answer);
  }
}

TEST_F(VectorRoutes, QueryTable) {
  const std::string q = query_vector();
  // A 7-value vector, one short of kDim, used for the dimension mismatch cases.
  const std::string q7 = vec_text(std::vector<float>(7, 0.5f));
  const std::string bad = "invalid_argument";
  // A top_k of 0 is refused even though n_results is valid, because top_k takes precedence. The
  // first bad include item is the one named. An empty include nulls every member, once per query
  // vector. An offset of 2^64-1 gives empty lists. l2 scores that overflow come back as null. A
  // malformed filter on an empty collection still answers 200. "..%2Fq8" is refused as a name, not
  // resolved.
  const std::vector<Case> cases = {
      {"top_k 0 wins over n_results", "db/collections/q8/query",
       R"({"query_embeddings":[)" + q + R"(],"top_k":0,"n_results":5})", 400,
       error_body(bad, "top_k must be greater than 0")},
      {"no query vectors", "db/collections/q8/query", R"({"query_embeddings":[]})", 400,
       error_body(bad, "query_embeddings cannot be empty")},
      {"include item not allowed", "db/collections/q8/query",
       R"({"query_embeddings":[)" + q + R"(],"include":["ids","embeddings","nope"]})", 400,
       error_body(bad, "invalid include field 'embeddings' (allowed: ids, scores, metadatas, documents)")},
      {"empty include: every member null", "db/collections/q8/query",
       R"({"query_embeddings":[)" + q + "," + q + R"(],"include":[]})", 200,
       R"({"results":[{"ids":null,"scores":null,"metadatas":null,"documents":null},)"
       R"({"ids":null,"scores":null,"metadatas":null,"documents":null}]})"},
      {"offset beyond every hit", "db/collections/q8/query",
       R"({"query_embeddings":[)" + q + R"(],"offset":18446744073709551615,"top_k":10})", 200,
       R"({"results":[{"ids":[],"scores":[],"metadatas":[],"documents":[]}]})"},
      {"filter matching nothing", "db/collections/q8/query",
       R"({"query_embeddings":[)" + q + R"(],"filter":{"color":"green"},"include":["ids","documents"]})", 200,
       R"({"results":[{"ids":[],"scores":null,"metadatas":null,"documents":[]}]})"},
      {"scores that are not finite: null", "db/collections/l2c/query",
       R"({"query_embeddings":[[1.797e308,1e308,0,0,0,0,0,0]],"top_k":2,"include":["scores"]})", 200,
       R"({"results":[{"ids":null,"scores":[null,null],"metadatas":null,"documents":null}]})"},
      {"second vector of the wrong length", "db/collections/q8/query",
       R"({"query_embeddings":[)" + q + "," + q7 + "]}", 400,
       error_body(bad, "query vector dimension mismatch: expected 8, got 7")},
      {"malformed filter", "db/collections/q8/query",
       R"({"query_embeddings":[)" + q + R"(],"filter":{"$nope":1}})", 400,
       error_body(bad, "unknown top-level filter operator '$nope'")},
      {"malformed filter on an empty collection: nothing searched", "db/collections/empty/query",
       R"({"query_embeddings":[)" + q + R"(],"filter":{"$nope":1}})", 200,
       R"({"results":[{"ids":[],"scores":[],"metadatas":[],"documents":[]}]})"},
      {"missing collection", "db/collections/nope/query", R"({"query_embeddings":[)" + q + "]}", 404,
       error_body("not_found", "collection 'nope' does not exist in tenant 'dev' database 'db'")},
      {"bad collection name", "db/collections/..%2Fq8/query", R"({"query_embeddings":[)" + q + "]}", 400,
       error_body(bad, "collection contains invalid characters or path traversal sequences")},
  };
  expect_answers(cases);
  // No directory may appear for the missing collection, so the read did not create it.
  EXPECT_FALSE(fs::exists(server->root() + "/dev/db/nope"));
}

// Each page must equal a slice of the full ranking of all 20 hits taken in this run, so the test
// does not depend on which vectors rank first.
TEST_F(VectorRoutes, QueryHitCountsAndPages) {
  const std::string q = query_vector();
  // Builds the query body with extra members spliced in after the vector list; extra must begin
  // with a comma or be empty.
  auto hits = [&](const std::string& extra) {
    const Answer a = post("db/collections/q8/query", R"({"query_embeddings":[)" + q + "]" + extra + "}");
    EXPECT_EQ(a.status, 200) << extra << " " << a.body;
    return ids_of(a.parsed()["results"][0]["ids"]);
  };
  // 20 is every row in q8, so this is the complete ranking.
  const std::vector<std::string> all = hits(R"(,"top_k":20)");
  ASSERT_EQ(all.size(), 20u);
  struct Page {
    const char* name;
    std::string extra;
    size_t first, count;
  };
  // The default is 10 hits. offset 18 with top_k 5 stops at the 20th hit, leaving 2. offset 3 plus
  // top_k 2^64-1 passes 2^64 as an unsigned sum, and must still give hits 4 to 20, which is 17.
  const std::vector<Page> pages = {
      {"default 10", "", 0, 10},
      {"n_results 3", R"(,"n_results":3)", 0, 3},
      {"top_k beats n_results", R"(,"top_k":4,"n_results":9)", 0, 4},
      {"offset 5 top_k 3: hits 6 to 8", R"(,"offset":5,"top_k":3)", 5, 3},
      {"offset 18 top_k 5: the last two", R"(,"offset":18,"top_k":5)", 18, 2},
      {"top_k 2^64-1: every live vector", R"(,"top_k":18446744073709551615)", 0, 20},
      {"offset and top_k summing past 2^64", R"(,"offset":3,"top_k":18446744073709551615)", 3, 17},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.name);
    const std::vector<std::string> got = hits(p.extra);
    // first + count is at most 20 for every page, so the slice stays inside all.
    EXPECT_EQ(got, std::vector<std::string>(all.begin() + static_cast<long>(p.first),
                                            all.begin() + static_cast<long>(p.first + p.count)));
  }
}

TEST_F(VectorRoutes, QueryIncludeFilterAndScores) {
  const std::string q = query_vector();
  // Include items are trimmed and lower-cased; a name given twice counts once.
  json r = post("db/collections/q8/query",
                R"({"query_embeddings":[)" + q + R"(],"top_k":3,"include":[" IDS ","ids","\u2003Documents"]})")
               .parsed()["results"][0];
  EXPECT_EQ(r["ids"].size(), 3u);
  EXPECT_TRUE(r["scores"].is_null());
  EXPECT_TRUE(r["metadatas"].is_null());
  EXPECT_EQ(r["documents"].size(), 3u);

  // filter beats where_filter; where_filter applies alone.
  r = post("db/collections/q8/query",
           R"({"query_embeddings":[)" + q +
               R"(],"top_k":20,"filter":{"color":"red"},"where_filter":{"color":"blue"}})")
          .parsed()["results"][0];
  // 9, not 10: v5 has no color, and the red filter replaces the blue where_filter.
  ASSERT_EQ(r["ids"].size(), 9u);  // v5 has no metadata
  for (const json& m : r["metadatas"]) EXPECT_EQ(m["color"], "red");
  // With filter set to null, where_filter applies and selects the 10 blue rows.
  r = post("db/collections/q8/query",
           R"({"query_embeddings":[)" + q + R"(],"top_k":20,"filter":null,"where_filter":{"color":"blue"}})")
          .parsed()["results"][0];
  ASSERT_EQ(r["ids"].size(), 10u);
  for (const json& m : r["metadatas"]) EXPECT_EQ(m["color"], "blue");

  // A vector without metadata: {} and a null document.
  r = post("db/collections/q8/query", R"({"query_embeddings":[)" + q + R"(],"top_k":20})").parsed()["results"][0];
  for (size_t i = 0; i < r["ids"].size(); ++i) {
    if (r["ids"][i] != "v5") continue;
    EXPECT_EQ(r["metadatas"][i].dump(), "{}");
    EXPECT_TRUE(r["documents"][i].is_null());
  }

  // Scores are best first: descending similarities for ip, ascending
  // distances (the engine's l2 score negated) for l2.
  for (const std::string c : {"q8", "l2c"}) {
    SCOPED_TRACE(c);
    r = post("db/collections/" + c + "/query", R"({"query_embeddings":[)" + q + R"(],"top_k":20})")
            .parsed()["results"][0];
    std::vector<double> s;
    for (const json& x : r["scores"]) s.push_back(x.get<double>());
    ASSERT_EQ(s.size(), 20u);
    for (size_t i = 1; i < s.size(); ++i) {
      if (c == "q8") {
        EXPECT_GE(s[i - 1], s[i]);
      } else {
        EXPECT_LE(s[i - 1], s[i]);
      }
    }
    if (c == "l2c") {
      EXPECT_GE(s.front(), 0.0);
    }
  }
}

TEST_F(VectorRoutes, SearchMetricsCountRequestsThatSucceed) {
  const std::string q = query_vector();
  const std::string counter = "mivo_search_requests_total", samples = "mivo_search_latency_seconds_count";
  // This first query makes sure the l2c series exists, since metric_value gives -1 for a missing
  // one. n0 is the baseline both counters must share.
  ASSERT_EQ(post("db/collections/l2c/query", R"({"query_embeddings":[)" + q + "]}").status, 200);
  const long long n0 = metric_value(counter, "l2c");
  ASSERT_EQ(metric_value(samples, "l2c"), n0);
  // Three vectors: one request, one sample.
  ASSERT_EQ(post("db/collections/l2c/query", R"({"query_embeddings":[)" + q + "," + q + "," + q + "]}").status, 200);
  EXPECT_EQ(metric_value(counter, "l2c"), n0 + 1);
  EXPECT_EQ(metric_value(samples, "l2c"), n0 + 1);
  // A refused query records nothing.
  ASSERT_EQ(post("db/collections/l2c/query",
                 R"({"query_embeddings":[)" + q + "," + vec_text(std::vector<float>(7, 1.0f)) + "]}")
                .status,
            400);
  EXPECT_EQ(metric_value(counter, "l2c"), n0 + 1);
  EXPECT_EQ(metric_value(samples, "l2c"), n0 + 1);
}

// ---- get ----

TEST_F(VectorRoutes, GetTable) {
  // Include is checked before ids, so an unknown include item is reported even without ids. Ids
  // keep their order and repeats, and misses are dropped; with a filter, v9 v2 v7 v5 v1 becomes v9
  // v7 v1 (v2 is blue, v5 has no color). A limit of 0 or a huge offset gives empty lists, not
  // nulls.
  const std::string bad = "invalid_argument";
  const std::vector<Case> cases = {
      {"neither ids nor filter", "db/collections/q8/get", "{}", 400,
       error_body(bad, "get request requires non-empty ids and/or filter")},
      {"empty ids, no filter", "db/collections/q8/get", R"({"ids":[]})", 400,
       error_body(bad, "get request requires non-empty ids and/or filter")},
      {"include checked before ids", "db/collections/q8/get", R"({"include":["scores"]})", 400,
       error_body(bad, "invalid include field 'scores' (allowed: ids, metadatas, documents)")},
      {"repeated id kept, miss dropped", "db/collections/q8/get",
       R"({"ids":["v3","nope","v3"],"include":["ids","documents"]})", 200,
       R"({"ids":["v3","v3"],"metadatas":null,"documents":["doc3","doc3"]})"},
      {"no metadata: {} and null", "db/collections/q8/get", R"({"ids":["v5"]})", 200,
       R"({"ids":["v5"],"metadatas":[{}],"documents":[null]})"},
      {"ids and filter keep the ids' order", "db/collections/q8/get",
       R"({"ids":["v9","v2","v7","v5","v1"],"filter":{"color":"red"},"include":["ids"]})", 200,
       R"({"ids":["v9","v7","v1"],"metadatas":null,"documents":null})"},
      {"offset 2 limit 2 over five", "db/collections/q8/get",
       R"({"ids":["v0","v1","v2","v3","v4"],"offset":2,"limit":2,"include":["ids"]})", 200,
       R"({"ids":["v2","v3"],"metadatas":null,"documents":null})"},
      {"limit 0", "db/collections/q8/get", R"({"ids":["v0"],"limit":0})", 200,
       R"({"ids":[],"metadatas":[],"documents":[]})"},
      {"huge offset", "db/collections/q8/get", R"({"ids":["v0"],"offset":18446744073709551615})", 200,
       R"({"ids":[],"metadatas":[],"documents":[]})"},
      {"filter on an empty collection", "db/collections/empty/get", R"({"filter":{"color":"red"}})", 200,
       R"({"ids":[],"metadatas":[],"documents":[]})"},
      {"where_filter alone", "db/collections/q8/get",
       R"({"where_filter":{"i":4},"include":["ids","documents"]})", 200,
       R"({"ids":["v4"],"metadatas":null,"documents":["doc4"]})"},
      {"missing collection", "db/collections/nope/get", R"({"ids":["a"]})", 404,
       error_body("not_found", "collection 'nope' does not exist in tenant 'dev' database 'db'")},
  };
  expect_answers(cases);
}

// After an index build a search may walk the graph; listings by filter must
// still hold every match.
TEST_F(VectorRoutes, FilterGetAndDeleteAfterIndexBuildFindEveryMatch) {
  // 1,500 is exactly the even half of idx's 3,000 rows. The listing must count every match, not
  // only those a graph walk reaches.
  const Answer got = post("db/collections/idx/get", R"({"filter":{"half":true},"include":["ids"]})");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.parsed()["ids"].size(), 1500u);
  // The delete must report the same 1,500. Afterwards the true half is empty and the false half is
  // untouched.
  const Answer del = post("db/collections/idx/delete", R"({"filter":{"half":true}})");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"deleted":1500})");
  EXPECT_EQ(post("db/collections/idx/get", R"({"filter":{"half":true},"include":["ids"]})").parsed()["ids"].size(),
            0u);
  EXPECT_EQ(post("db/collections/idx/get", R"({"filter":{"half":false},"include":["ids"]})").parsed()["ids"].size(),
            1500u);
}

// ---- add and upsert ----

std::string rows_body(const std::vector<std::string>& ids, const std::string& extra = "", uint64_t d = kDim) {
  // Row i gets 1 + i at position i mod d and zeros elsewhere; the third id, for example, gets
  // [0,0,3,0,0,0,0,0]. nlohmann sorts keys, so "ids" is last. Dropping the closing brace lets
  // extra, which must start with a comma, be appended before the brace is put back.
  json body = {{"ids", ids}, {"embeddings", json::array()}};
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<double> v(d, 0.0);
    v[i % d] = 1.0 + static_cast<double>(i);
    body["embeddings"].push_back(v);
  }
  std::string text = body.dump();
  text.pop_back();
  return text + extra + "}";
}

uint64_t live_count(const std::string& collection_path) {
  // An empty filter object lists every live row, so the size of ids is the collection's row count.
  const Answer a = post(collection_path + "/get", R"({"filter":{},"include":["ids"]})");
  EXPECT_EQ(a.status, 200) << a.body;
  return a.parsed()["ids"].size();
}

TEST_F(VectorRoutes, WriteTable) {
  const std::string w = "db/collections/w";
  // w is made while the server runs. Its first add stores a, b and c, which the stored-id and
  // upsert cases use.
  make_collection(server->root(), "db", "w", kDim, Metric::ip, {});
  ASSERT_EQ(post(w + "/add", rows_body({"a", "b", "c"})).body, R"({"count":3,"applied":3,"failed":[]})");
  const std::string bad = "invalid_argument";
  const std::string big(9, '9');
  // When two rows have the wrong dimension, only the first (x) is named. A stored id at index 1,
  // or an id repeated within the request, gives 409 with one message. 1e39 and -1.797e308 are
  // beyond float range, and 3e38 squared twice overflows the norm. 65,536 bytes is refused and
  // 65,535 accepted. Upsert answers 200. The last case adds x and y, both refused earlier in the
  // table.
  const std::vector<Case> cases = {
      {"ids empty", w + "/add", R"({"ids":[],"embeddings":[]})", 400, error_body(bad, "ids cannot be empty")},
      {"embeddings short", w + "/add", R"({"ids":["x","y"],"embeddings":[[1,2,3,4,5,6,7,8]]})", 400,
       error_body(bad, "ids and embeddings length must match")},
      {"metadatas []", w + "/add", rows_body({"x", "y"}, R"(,"metadatas":[])"), 400,
       error_body(bad, "metadatas length must match ids length")},
      {"documents short", w + "/upsert", rows_body({"x", "y"}, R"(,"documents":["d"])"), 400,
       error_body(bad, "documents length must match ids length")},
      {"rows 0 and 2 of the wrong dimension", w + "/add",
       R"({"ids":["x","y","z"],"embeddings":[[1],[1,2,3,4,5,6,7,8],[1,2]]})", 400,
       error_body(bad, "embedding dimension mismatch for id 'x': expected 8, got 1")},
      {"stored id", w + "/add", rows_body({"x", "b", "y"}), 409, error_body("conflict", "ID 'b' already exists")},
      {"repeated id", w + "/add", rows_body({"x", "y", "x"}), 409, error_body("conflict", "ID 'x' already exists")},
      {"1e39 beyond single precision", w + "/add",
       R"({"ids":["x"],"embeddings":[[1,1e39,0,0,0,0,0,0]]})", 400,
       error_body(bad, "invalid vector for ID 'x': value 1e+39 at index 1 is outside the single-precision range; "
                       "every value must be a finite number below 3.4e38 in magnitude")},
      {"1.797e308 beyond single precision", w + "/upsert",
       R"({"ids":["x"],"embeddings":[[0,0,0,0,0,0,0,-1.797e308]]})", 400,
       error_body(bad, "invalid vector for ID 'x': value -1.797e+308 at index 7 is outside the single-precision "
                       "range; every value must be a finite number below 3.4e38 in magnitude")},
      {"squares overflowing", w + "/add", R"({"ids":["x"],"embeddings":[[3e38,3e38,0,0,0,0,0,0]]})", 400,
       error_body(bad, "invalid vector for ID 'x': the sum of its squared values overflows single precision; "
                       "values must be small enough for its L2 norm to be finite")},
      {"id of 65,536 bytes", w + "/add", rows_body({std::string(65536, 'i')}), 400,
       error_body(bad, "id is too long (65536 bytes, max 65535)")},
      {"missing collection", "db/collections/nope/add", rows_body({"x"}), 404,
       error_body("not_found", "collection 'nope' does not exist in tenant 'dev' database 'db'")},
      {"upsert of stored and new", w + "/upsert", rows_body({"a", "n"}), 200,
       R"({"count":2,"applied":2,"failed":[]})"},
      {"id of 65,535 bytes", w + "/add", rows_body({std::string(65535, 'i')}), 201,
       R"({"count":1,"applied":1,"failed":[]})"},
      {"refused ids stay free", w + "/add", rows_body({"x", "y"}), 201, R"({"count":2,"applied":2,"failed":[]})"},
  };
  expect_answers(cases);
  // All refused cases left nothing. The rows are a, b, c, n (from upsert), the long id, x and y.
  EXPECT_EQ(live_count(w), 7u);  // a b c n, the long id, x y
  EXPECT_FALSE(fs::exists(server->root() + "/dev/db/nope"));
}

// The engine writes 5,000-row chunks one by one; a refusal in the second
// chunk must not keep the first.
TEST_F(VectorRoutes, RefusedLargeAddWritesNothing) {
  const std::string w = "db/collections/big";
  // r5500 is stored first. In the 6,000-row add below it then sits at index 5,500, which per the
  // comment above is past the first 5,000-row chunk.
  make_collection(server->root(), "db", "big", kDim, Metric::ip, {});
  ASSERT_EQ(post(w + "/add", rows_body({"r5500"})).status, 201);
  std::vector<std::string> ids;
  for (int i = 0; i < 6000; ++i) ids.push_back("r" + std::to_string(i));
  const Answer refused = post(w + "/add", rows_body(ids));
  EXPECT_EQ(refused.status, 409);
  // The conflict names r5500, and the count stays 1, so none of the 5,500 rows before it was kept.
  EXPECT_EQ(refused.body, error_body("conflict", "ID 'r5500' already exists"));
  EXPECT_EQ(live_count(w), 1u);
  // ids[i] is "r" + i, so erasing index 5500 removes exactly "r5500". The remaining 5,999 must all
  // be written, for 6,000 in total.
  ids.erase(ids.begin() + 5500);
  EXPECT_EQ(post(w + "/add", rows_body(ids)).body, R"({"count":5999,"applied":5999,"failed":[]})");
  EXPECT_EQ(live_count(w), 6000u);
}

TEST_F(VectorRoutes, ReportModeTable) {
  const std::string w = "db/collections/rep";
  // rep starts with c, so the report cases have a stored id to collide with.
  make_collection(server->root(), "db", "rep", kDim, Metric::ip, {});
  ASSERT_EQ(post(w + "/add", rows_body({"c"})).status, 201);
  // With report set, failures are listed by index and id and the rest is written. The answer is
  // 200 when anything failed and 201 when an add wrote every row. "count" equals "applied" in each
  // case. For c with an out-of-range value, the conflict is reported, not the value.
  const std::vector<Case> cases = {
      {"dimension at 0, stored id at 2", w + "/add",
       R"({"ids":["a","b","c"],"embeddings":[[1],[1,0,0,0,0,0,0,0],[0,1,0,0,0,0,0,0]],"report":true})", 200,
       R"({"count":1,"applied":1,"failed":[{"index":0,"id":"a","error":"embedding dimension mismatch for id 'a': )"
       R"(expected 8, got 1"},{"index":2,"id":"c","error":"ID 'c' already exists"}]})"},
      {"the same id twice", w + "/add", rows_body({"d", "d"}, R"(,"report":true)"), 200,
       R"({"count":1,"applied":1,"failed":[{"index":1,"id":"d","error":"ID 'd' already exists"}]})"},
      {"every row of the wrong dimension", w + "/add",
       R"({"ids":["e","f"],"embeddings":[[1],[2]],"report":true})", 200,
       R"({"count":0,"applied":0,"failed":[{"index":0,"id":"e","error":"embedding dimension mismatch for id 'e': )"
       R"(expected 8, got 1"},{"index":1,"id":"f","error":"embedding dimension mismatch for id 'f': expected 8, )"
       R"(got 1"}]})"},
      {"a value beyond single precision", w + "/upsert",
       R"({"ids":["g","h"],"embeddings":[[1e39,0,0,0,0,0,0,0],[1,0,0,0,0,0,0,0]],"report":true})", 200,
       R"({"count":1,"applied":1,"failed":[{"index":0,"id":"g","error":"invalid vector for ID 'g': value 1e+39 )"
       R"(at index 0 is outside the single-precision range; every value must be a finite number below 3.4e38 in )"
       R"(magnitude"}]})"},
      {"all written: add 201", w + "/add", rows_body({"i", "j"}, R"(,"report":true)"), 201,
       R"({"count":2,"applied":2,"failed":[]})"},
      {"a stored id is refused before its values", w + "/add",
       R"({"ids":["c","k"],"embeddings":[[1e39,0,0,0,0,0,0,0],[1,0,0,0,0,0,0,0]],"report":true})", 200,
       R"({"count":1,"applied":1,"failed":[{"index":0,"id":"c","error":"ID 'c' already exists"}]})"},
  };
  expect_answers(cases);
  // The written rows are b (first case), d (first of the pair), h, i, j and k, plus the stored c.
  EXPECT_EQ(live_count(w), 7u);  // c b d h i j k
}

TEST_F(VectorRoutes, UpsertOfOneIdTwiceKeepsTheLaterRow) {
  const std::string w = "db/collections/up";
  make_collection(server->root(), "db", "up", kDim, Metric::ip, {});
  // Both copies of k are applied and counted, but the get must show metadata n = 2, the later row.
  // No documents were sent, so the document is null.
  const Answer a = post(w + "/upsert", rows_body({"k", "k"}, R"(,"metadatas":[{"n":1},{"n":2}])"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"count":2,"applied":2,"failed":[]})");
  EXPECT_EQ(post(w + "/get", R"({"ids":["k"]})").body, R"({"ids":["k"],"metadatas":[{"n":2}],"documents":[null]})");
}

TEST_F(VectorRoutes, QuotaRefusals) {
  // max_vectors 10 over a collection of 8: a, b, a and the stored s0 add 2.
  EXPECT_EQ(post("quota/collections/c/upsert", rows_body({"a", "b", "a", "s0"})).body,
            R"({"count":4,"applied":4,"failed":[]})");
  // One more new id is over; the quota is checked before the dimension.
  EXPECT_EQ(post("quota/collections/c/add", R"({"ids":["z"],"embeddings":[[1]]})").body,
            error_body("quota_exceeded",
                       "vector quota exceeded for tenant='dev' database='quota' (current=10, projected=11, limit=10)"));
  // A disk limit of one byte refuses any new row, and nothing is written.
  const Answer disk = post("disk/collections/c/add", rows_body({"a"}));
  // The disk refusal is 429, and only the message's start is compared, since the current byte
  // count depends on the collection's files.
  EXPECT_EQ(disk.status, 429);
  EXPECT_NE(disk.body.find("disk quota exceeded for tenant='dev' database='disk' (current_bytes="), std::string::npos)
      << disk.body;
  EXPECT_EQ(live_count("disk/collections/c"), 0u);
}

// ---- delete ----

TEST_F(VectorRoutes, DeleteTable) {
  const std::string d = "db/collections/del";
  std::vector<Row> rows = q8_rows();
  // del starts with the same 20 rows as q8, so the counts below follow q8's colors and i values.
  make_collection(server->root(), "db", "del", kDim, Metric::ip, rows);
  // Cases run in order: v0, then v1, then v2 are deleted. The where_filter red then deletes the 8
  // red rows still present (3, 7, 9 and so on up to 19; v5 has no color, v1 is gone). A malformed
  // filter is refused with 400 before anything is deleted.
  const std::vector<Case> cases = {
      {"empty body", d + "/delete", "{}", 400,
       error_body("invalid_argument", "delete request requires non-empty ids and/or filter")},
      {"empty ids, no filter", d + "/delete", R"({"ids":[]})", 400,
       error_body("invalid_argument", "delete request requires non-empty ids and/or filter")},
      {"an id not stored", d + "/delete", R"({"ids":["nope"]})", 200, R"({"deleted":0})"},
      {"a stored id twice", d + "/delete", R"({"ids":["v0","v0"]})", 200, R"({"deleted":1})"},
      {"listed and matched by the filter", d + "/delete", R"({"ids":["v1"],"filter":{"i":1}})", 200,
       R"({"deleted":1})"},
      {"filter matching nothing", d + "/delete", R"({"filter":{"color":"green"}})", 200, R"({"deleted":0})"},
      {"filter beats where_filter", d + "/delete", R"({"filter":{"i":2},"where_filter":{"color":"blue"}})", 200,
       R"({"deleted":1})"},
      {"null filter, where_filter applies", d + "/delete", R"({"filter":null,"where_filter":{"color":"red"}})", 200,
       R"({"deleted":8})"},
      {"malformed filter", d + "/delete", R"({"filter":{"i":{"$near":1}}})", 400,
       error_body("invalid_argument", "unknown filter operator '$near' on field 'i'")},
      {"filter on an empty collection", "db/collections/empty/delete", R"({"filter":{"i":1}})", 200,
       R"({"deleted":0})"},
      {"missing collection", "db/collections/nope/delete", R"({"ids":["a"]})", 404,
       error_body("not_found", "collection 'nope' does not exist in tenant 'dev' database 'db'")},
  };
  expect_answers(cases);
  // Left: v4 v5 v6 v8 ... the blue ones but v0 and v2, and v5.
  EXPECT_EQ(live_count(d), 9u);
}

// ---- both protocols ----

TEST_F(VectorRoutes, Http2AnswersAsHttp11) {
  // Two fresh collections: h2 only for reads and h2w only for writes, so writes cannot change what
  // the reads see.
  make_collection(server->root(), "db", "h2", kDim, Metric::ip, q8_rows());
  make_collection(server->root(), "db", "h2w", kDim, Metric::ip, q8_rows());
  const std::string q = query_vector();
  struct Exchange {
    const char* name;
    std::string path;
    std::string body;
  };
  // The HTTP/2 requests run after the HTTP/1.1 ones, all at once: the writes
  // are idempotent and go to a collection the reads do not look at.
  const std::vector<Exchange> exchanges = {
      {"query", "db/collections/h2/query", R"({"query_embeddings":[)" + q + "," + q + R"(],"top_k":4})"},
      {"query refused", "db/collections/h2/query", R"({"query_embeddings":[],"top_k":4})"},
      {"get", "db/collections/h2/get", R"({"ids":["v1","v5","v1"],"filter":{"color":"red"}})"},
      {"get by filter", "db/collections/h2/get", R"({"filter":{"color":"blue"}})"},
      {"upsert", "db/collections/h2w/upsert", rows_body({"v1", "new"})},
      {"add of a stored id", "db/collections/h2w/add", rows_body({"v2"})},
      {"add report", "db/collections/h2w/add", rows_body({"v3"}, R"(,"report":true)")},
      {"delete of an id not stored", "db/collections/h2w/delete", R"({"ids":["gone"]})"},
      {"delete refused", "db/collections/h2w/delete", "{}"},
  };
  std::vector<Answer> h1;
  // The HTTP/1.1 answers come first, each on its own connection; they are the reference for the
  // HTTP/2 answers.
  for (const Exchange& e : exchanges) h1.push_back(post(e.path, e.body));

  using namespace testing;
  // All HTTP/2 requests share one connection and are sent before any answer is read, so the server
  // handles them as concurrent streams.
  const int fd = connect_loopback(static_cast<uint16_t>(server->port()));
  ASSERT_GE(fd, 0);
  H2Client c;
  const H2Client::Headers headers = {{"authorization", "ApiKey mivodev"}, {"content-type", "application/json"}};
  std::vector<int32_t> ids;
  // ids keeps each stream id in exchange order, which is how answer i is matched with h1[i].
  for (const Exchange& e : exchanges) ids.push_back(c.submit("POST", kPrefix + e.path, headers, e.body));
  // Exchanges frames until every submitted stream reports done.
  const bool done = h2_exchange(fd, c, [&] {
    for (const int32_t id : ids) {
      if (!c.done(id)) return false;
    }
    return true;
  });
  ::close(fd);
  ASSERT_TRUE(done);
  for (size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(exchanges[i].name);
    const H2Answer& two = c.answers[ids[i]];
    EXPECT_EQ(two.status, h1[i].status);
    EXPECT_EQ(two.body, h1[i].body);
    // Apart from status and body, HTTP/2 must label every answer, refusals included, as
    // application/json.
    EXPECT_EQ(two.header("content-type"), "application/json");
  }
}

// ---- concurrency ----

TEST_F(VectorRoutes, ConcurrentWritersReadersAndDeletesLoseNothing) {
  // busy starts with 200 "doomed" rows. Only the deleter touches them, and only the adders write
  // new ids.
  const std::string c = "db/collections/busy";
  std::vector<Row> doomed;
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) doomed.push_back(Row{"doomed" + std::to_string(i), random_vector(rng, kDim), {}, {}});
  make_collection(server->root(), "db", "busy", kDim, Metric::ip, doomed);
  // A 501 means the quota_usage route is not served, and the second reader then gets an id
  // instead.
  const bool usage_route = call("GET", kPrefix + "db/quota_usage").status != 501;
  // 8 adders send 10 requests of 25 rows each: 2,000 new ids, all distinct because each starts
  // with its thread and counts r * 25 + i.
  constexpr int kAdders = 8, kRequests = 10, kRows = 25;
  std::atomic<int> failures{0};
  std::atomic<int> adders_left{kAdders};
  std::atomic<uint64_t> deleted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRequests; ++r) {
        std::vector<std::string> ids;
        for (int i = 0; i < kRows; ++i) ids.push_back("t" + std::to_string(t) + "_" + std::to_string(r * kRows + i));
        if (post(c + "/add", rows_body(ids)).status != 201) ++failures;
      }
      // Each adder decrements this after its last request. The other threads stop once all eight
      // are done.
      --adders_left;
    });
  }
  // Readers and a deleter of other ids run until the adders are done.
  const std::string q = query_vector();
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // The loop condition is checked first, so a thread may run zero times if the adders finish
      // early. n cycles the deleter through doomed0 to doomed199.
      for (int n = 0; adders_left > 0; ++n) {
        Answer a;
        if (t == 0) a = post(c + "/query", R"({"query_embeddings":[)" + q + "]}");
        if (t == 1) a = usage_route ? call("GET", kPrefix + "db/quota_usage") : post(c + "/get", R"({"ids":["t0_0"]})");
        if (t == 2) {
          a = post(c + "/delete", R"({"ids":["doomed)" + std::to_string(n % 200) + R"("]})");
          // Only what the server reports as deleted is added, so deleting an id again adds 0 and
          // the final sum is the number actually removed.
          if (a.status == 200) deleted += a.parsed()["deleted"].get<uint64_t>();
        }
        // Any other status, including 0 for a request with no answer, counts as a failure.
        if (a.status != 200) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every add must be kept and every reported delete must have happened: 200 - deleted + 2,000
  // rows.
  EXPECT_EQ(live_count(c), 200 - deleted.load() + kAdders * kRequests * kRows);
}

}  // namespace
}  // namespace mivo::server
