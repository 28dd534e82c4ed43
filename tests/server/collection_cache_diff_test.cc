// The registry's cache against the open-per-request model it must be
// indistinguishable from: one seeded random sequence of creates, deletes,
// lists, usage requests, the vector routes (add, upsert, delete, get, query),
// the jobs' work (compaction, graph build, snapshot, restore), and engine
// work through leases (writes, writes that fail and are dropped
// unclosed, gets and queries) runs once with cached engines
// (under a small cache bound, so engines are also evicted) and once with an
// engine opened and closed per lease, in the same data root. Every answer and,
// after every step, every file's bytes must be the same in both runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app_test_util.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "jobs/job_record.h"
#include "jobs/job_runner.h"
#include "json/writer.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using Lease = CollectionRegistry::Lease;

constexpr char kTenant[] = "dev";
constexpr char kDatabase[] = "db";
const std::vector<std::string> kNames = {"a", "b", "c"};

// Every regular file below `dir` with its bytes, by relative path.
void read_tree(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  Result<std::vector<std::string>> names = list_dir(dir);
  if (!names.ok()) return;
  for (const std::string& name : names.value()) {
    const std::string path = join_path(dir, name);
    const std::string rel_path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      read_tree(path, rel_path, out);
    } else if (S_ISREG(st.st_mode)) {
      out[rel_path] = read_file(path).value();
    }
  }
}

using test_app::send;

std::string hits_text(const std::vector<SearchHit>& hits) {
  json::Writer w;
  w.begin_array();
  for (const SearchHit& h : hits) {
    w.begin_object();
    w.member("id", h.id);
    w.member("score", h.score);
    w.member("document", h.document);
    w.key("metadata");
    w.begin_object();
    for (const auto& [k, v] : std::map<std::string, JsonValue>(h.metadata.begin(), h.metadata.end())) {
      w.key(k);
      w.write_value(v);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// One run of the sequence: the answers and the trees after each step.
struct SequenceRun {
  std::vector<std::string> steps;
  std::vector<std::string> answers;
  std::vector<std::map<std::string, std::string>> trees;
  RegistryCounters counters;
};

SequenceRun run_sequence(const std::string& root, bool open_per_request, uint64_t cache_bytes, uint64_t seed, int steps) {
  EXPECT_TRUE(remove_tree_if_exists(root).ok());
  EXPECT_TRUE(create_dir_all(root).ok());
  SequenceRun run;
  AppState app = test_app::app_at(RegistryOptions{root, root, cache_bytes, open_per_request});
  const std::string base = std::string("/v1/tenants/") + kTenant + "/databases/" + kDatabase;

  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto id_of = [&] { return "id" + std::to_string(pick(40)); };
  auto vector_of = [&](size_t d) {
    std::vector<float> v(d);
    for (float& x : v) x = static_cast<float>(static_cast<int>(pick(2001)) - 1000) / 250.0f;
    return v;
  };

  std::map<std::string, uint64_t> dims;  // each name's dimension at its last create
  auto vector_text = [&](size_t d) {
    std::string t = "[";
    for (float x : vector_of(d)) t += (t.size() > 1 ? "," : "") + std::to_string(x);
    return t + "]";
  };
  auto ids_text = [&](size_t n) {
    std::string t = "[";
    for (size_t i = 0; i < n; ++i) t += (i ? ",\"" : "\"") + id_of() + "\"";
    return t + "]";
  };
  for (int step = 0; step < steps; ++step) {
    // The first steps create every collection, so most later ones find theirs.
    const std::string name = step < static_cast<int>(kNames.size()) ? kNames[step] : kNames[pick(kNames.size())];
    const CollectionRef ref{kTenant, kDatabase, name};
    std::string what;
    std::string answer;
    const size_t op = step < static_cast<int>(kNames.size()) ? 0 : pick(26);
    const std::string route = base + "/collections/" + name;
    if (op < 2) {
      const uint64_t dim = pick(2) ? 4 : 8;
      const char* metrics[] = {"ip", "cosine", "l2"};
      what = "create " + name;
      const Response r = send(app, "POST", base + "/collections",
                              R"({"name":")" + name + R"(","dimension":)" + std::to_string(dim) +
                                  R"(,"bits":)" + std::to_string(2 + pick(4)) + R"(,"metric":")" +
                                  metrics[pick(3)] + R"("})");
      if (r.status == 201) dims[name] = dim;
      answer = std::to_string(r.status) + " " + r.body;
    } else if (op < 3) {
      what = "delete " + name;
      const Response r = send(app, "DELETE", base + "/collections/" + name);
      answer = std::to_string(r.status) + " " + r.body;
    } else if (op < 4) {
      what = "list and usage";
      const Response l = send(app, "GET", base + "/collections");
      const Response u = send(app, "GET", base + "/quota_usage");
      answer = l.body + " " + u.body;
    } else if (op < 9) {
      // The vector write routes: add (refused whole when an id is stored),
      // upsert, delete by ids.
      const size_t kind = pick(3);
      const size_t d = dims.count(name) ? dims[name] : 4;
      const size_t n = 1 + pick(3);
      std::string body;
      if (kind < 2) {
        std::string embeddings = "[";
        std::string metadatas = "[";
        for (size_t i = 0; i < n; ++i) {
          embeddings += (i ? "," : "") + vector_text(d);
          metadatas += std::string(i ? "," : "") + R"({"k":)" + std::to_string(pick(5)) + "}";
        }
        body = R"({"ids":)" + ids_text(n) + R"(,"embeddings":)" + embeddings + R"(],"metadatas":)" + metadatas + "]}";
      } else {
        body = R"({"ids":)" + ids_text(n) + "}";
      }
      const char* path = kind == 0 ? "/add" : kind == 1 ? "/upsert" : "/delete";
      what = std::string("route") + path + " " + name;
      const Response r = send(app, "POST", route + path, body);
      answer = std::to_string(r.status) + " " + r.body;
    } else if (op < 12) {
      // The vector read routes.
      const size_t d = dims.count(name) ? dims[name] : 4;
      if (pick(2)) {
        what = "route/query " + name;
        const Response r = send(app, "POST", route + "/query",
                                R"({"query_embeddings":[)" + vector_text(d) + R"(],"top_k":)" +
                                    std::to_string(1 + pick(5)) + "}");
        answer = std::to_string(r.status) + " " + r.body;
      } else {
        what = "route/get " + name;
        const Response r = send(app, "POST", route + "/get", R"({"ids":)" + ids_text(3) + "}");
        answer = std::to_string(r.status) + " " + r.body;
      }
    } else if (op < 14) {
      // A maintenance job's work, run to its end: compaction, a snapshot, or
      // a restore from one. (A graph build draws from generators the system
      // seeds, so two builds of the same data differ in bytes and answers
      // whatever the cache does; IndexJobAnswersAsAFreshOpen covers it.)
      constexpr JobType kTypes[] = {JobType::kCompact, JobType::kSnapshot, JobType::kRestore};
      JobRecord job;
      job.job_id = "job_" + std::to_string(step);
      job.job_type = kTypes[pick(3)];
      job.tenant = kTenant;
      job.database = kDatabase;
      job.collection = name;
      job.snapshot_name = "s" + std::to_string(pick(2));
      job.created_at = "0";
      what = "job " + std::string(job_type_name(job.job_type)) + " " + name + " " + *job.snapshot_name;
      const Status s = run_job_work(app, job);
      answer = s.ok() ? "ok" : s.error().text();
    } else if (op < 19) {
      // A write: insert or upsert of a few rows, or deletes; an insert that
      // meets a stored id fails and the lease ends without finish_write.
      const size_t kind = pick(3);
      what = std::string(kind == 0 ? "insert " : kind == 1 ? "upsert " : "delete ids ") + name;
      Lease lease = app.collections->acquire(ref, LockMode::kExclusive);
      ApiResult<Engine*> e = lease.engine(std::nullopt);
      if (!e.ok()) {
        answer = e.error().message;
      } else {
        Status s = ok_status();
        if (kind < 2) {
          std::vector<BatchRow> rows;
          const size_t n = 1 + pick(4);
          for (size_t i = 0; i < n; ++i) {
            BatchRow row;
            row.id = id_of();
            row.vector = vector_of(e.value()->d);
            if (pick(2)) row.properties["k"] = JsonValue(static_cast<uint64_t>(pick(5)));
            if (pick(3) == 0) row.document = "doc " + std::to_string(pick(9));
            rows.push_back(std::move(row));
          }
          s = e.value()->insert_batch(std::move(rows), kind == 0 ? WriteMode::insert : WriteMode::upsert);
        } else {
          Result<uint64_t> n = e.value()->delete_batch({id_of(), id_of()});
          answer = n.ok() ? std::to_string(n.value()) : n.error().text();
          if (!n.ok()) s = n.error();
        }
        if (!s.ok()) {
          answer += s.error().text();  // dropped unclosed at the end of the lease
        } else if (std::optional<ApiError> err = lease.finish_write(std::nullopt)) {
          answer += err->message;
        } else {
          answer += " ok";
        }
      }
    } else {
      // Reads: a get of a few ids or a query.
      const bool query = pick(2);
      what = std::string(query ? "query " : "get ") + name;
      Lease lease = app.collections->acquire(ref, LockMode::kShared);
      ApiResult<Engine*> e = lease.engine(std::nullopt);
      if (!e.ok()) {
        answer = e.error().message;
      } else if (query) {
        const std::vector<float> q = vector_of(e.value()->d);
        const std::vector<double> qd(q.begin(), q.end());
        SearchParams p;
        p.top_k = 1 + pick(6);
        p.use_ann = true;
        Result<std::vector<SearchHit>> hits = e.value()->search(qd, p);
        answer = hits.ok() ? hits_text(hits.value()) : hits.error().text();
      } else {
        const std::vector<std::string> ids = {id_of(), id_of(), id_of()};
        for (const std::optional<VectorRecord>& rec : e.value()->get_many(ids)) {
          answer += rec ? rec->id + "/" + (rec->document ? *rec->document : "-") + ";" : "none;";
        }
      }
    }
    run.steps.push_back(what);
    run.answers.push_back(answer);
    std::map<std::string, std::string> tree;
    read_tree(root, "", tree);
    run.trees.push_back(std::move(tree));
  }
  run.counters = app.collections->counters();
  return run;
}

std::string first_difference(const std::map<std::string, std::string>& a,
                             const std::map<std::string, std::string>& b) {
  for (const auto& [path, bytes] : a) {
    auto it = b.find(path);
    if (it == b.end()) return path + " only with the cache";
    if (it->second != bytes) return path + " differs";
  }
  for (const auto& [path, bytes] : b) {
    if (!a.count(path)) return path + " only without the cache";
  }
  return "";
}

TEST(CollectionCacheDiff, CachedAnswersAndFilesEqualOpenPerRequest) {
  test::ScratchDir dir;
  const std::string root = dir.file("data");
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Room for one small engine, so the cache also evicts.
    const SequenceRun cached = run_sequence(root, false, uint64_t{3} << 19, seed, 150);
    const SequenceRun per_request = run_sequence(root, true, uint64_t{3} << 19, seed, 150);
    ASSERT_EQ(cached.answers.size(), per_request.answers.size());
    for (size_t i = 0; i < cached.answers.size(); ++i) {
      ASSERT_EQ(cached.steps[i], per_request.steps[i]);
      ASSERT_EQ(cached.answers[i], per_request.answers[i]) << "step " << i << ": " << cached.steps[i];
      ASSERT_EQ(first_difference(cached.trees[i], per_request.trees[i]), "")
          << "step " << i << ": " << cached.steps[i];
    }
    // The cache did its work: fewer opens than leases that needed an engine.
    EXPECT_LT(cached.counters.engine_opens, per_request.counters.engine_opens);
    EXPECT_GT(cached.counters.evictions, 0u);
    EXPECT_EQ(cached.counters.max_engines_per_directory, 1u);
  }
}

TEST(CollectionCacheDiff, IndexJobAnswersAsAFreshOpen) {
  // After a graph build through the registry, the engine a read is served by
  // answers as an engine opened afresh on a copy of the directory does.
  test::ScratchDir dir;
  test::ScratchDir copy;
  const std::string root = dir.file("data");
  AppState app = test_app::app_at(RegistryOptions{root, root});
  const std::string base = std::string("/v1/tenants/") + kTenant + "/databases/" + kDatabase + "/collections";
  ASSERT_EQ(send(app, "POST", base, R"({"name":"c","dimension":8,"bits":4})").status, 201u);
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  for (int batch = 0; batch < 4; ++batch) {
    std::string ids;
    std::string embeddings;
    for (int i = 0; i < 100; ++i) {
      ids += std::string(i ? "," : "") + "\"v" + std::to_string(batch * 100 + i) + "\"";
      std::string v;
      for (int j = 0; j < 8; ++j) v += (j ? "," : "") + std::to_string(normal(rng));
      embeddings += std::string(i ? "," : "") + "[" + v + "]";
    }
    const Response r = send(app, "POST", base + "/c/add", R"({"ids":[)" + ids + R"(],"embeddings":[)" + embeddings + "]}");
    ASSERT_EQ(r.status, 201u) << r.body;
  }
  JobRecord job;
  job.job_id = "job_1";
  job.job_type = JobType::kIndexBuild;
  job.tenant = kTenant;
  job.database = kDatabase;
  job.collection = "c";
  ASSERT_TRUE(run_job_work(app, job).ok());

  Lease lease = app.collections->acquire({kTenant, kDatabase, "c"}, LockMode::kShared);
  const Engine& cached = *lease.engine(std::nullopt).value();
  ASSERT_TRUE(cached.stats().has_index);
  const std::string source = collection_path(root, kTenant, kDatabase, "c");
  const std::vector<std::string> files = list_dir(source).value();
  for (const std::string& name : files) {
    ASSERT_TRUE(write_file(copy.file(name), read_file(join_path(source, name)).value()).ok());
  }
  OpenOptions options = collection_open_options(copy.path(), copy.path(), "", "", "", CollectionSettings{});
  const CollectionManifestProbe probe = read_manifest_probe(copy.path()).value();
  options.d = probe.d;
  options.bits = probe.b;
  options.seed = probe.seed;
  options.metric = probe.metric;
  std::unique_ptr<Engine> fresh = Engine::open(options).value();
  for (int q = 0; q < 20; ++q) {
    std::vector<double> query(8);
    for (double& x : query) x = normal(rng);
    SearchParams p;
    p.top_k = 10;
    p.use_ann = true;
    EXPECT_EQ(hits_text(cached.search(query, p).value()), hits_text(fresh->search(query, p).value())) << q;
  }
}

}  // namespace
}  // namespace mivo::server
