// The registry's cache against the open-per-request model it must be
// indistinguishable from: one seeded random sequence of creates, deletes,
// lists, usage requests, the vector routes (add, upsert, delete, get, query),
// the jobs' work (compaction, graph build, snapshot, restore), and engine
// work through leases (writes, writes that fail and are dropped
// unclosed, gets and queries) runs once with cached engines
// (under a small cache bound, so engines are also evicted) and once with an
// engine opened and closed per lease, in the same data root. Every answer must
// be the same in both runs, and after every step every file's bytes: the
// cached run's directories as a fresh open recovers and closes them (a cached
// writer leaves its writes in the logs; a killed server would find exactly
// this), the other run's as they are.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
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
#include "storage/metadata/metadata_index_file.h"
#include "storage/metadata/metadata_json.h"
#include "storage/metadata/metadata_store.h"
#include "storage/segment.h"
#include "storage/wal_format.h"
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

// The tree as the collections' next open would leave it once closed: each
// collection's files are copied to a scratch directory, opened there (which
// recovers what its logs hold) and closed. A collection whose files did not
// change since the last call reuses that call's result.
class RecoveredTrees {
 public:
  std::map<std::string, std::string> operator()(const std::string& root) {
    std::map<std::string, std::string> tree;
    read_tree(root, "", tree);
    std::map<std::string, std::map<std::string, std::string>> collections;
    for (auto it = tree.begin(); it != tree.end();) {
      const std::string& path = it->first;
      const size_t slash = path.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
      if (std::count(dir.begin(), dir.end(), '/') == 2 && dir.rfind(std::string(kTenant) + "/", 0) == 0) {
        collections[dir][path.substr(slash + 1)] = it->second;
        it = tree.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [dir, files] : collections) {
      Memo& memo = memo_[dir];
      if (memo.raw != files) {
        memo.raw = files;
        memo.recovered = holds_logged_writes(files) ? recover(dir, files) : files;
      }
      for (const auto& [name, bytes] : memo.recovered) tree[dir + "/" + name] = bytes;
    }
    return tree;
  }

 private:
  struct Memo {
    std::map<std::string, std::string> raw;
    std::map<std::string, std::string> recovered;
  };

  // A directory with an empty wal.log, no metadata.wal and no segment is as
  // a close leaves it: an open recovers nothing there.
  static bool holds_logged_writes(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
      if (name == "wal.log" && bytes.size() > wal_format::kHeaderSize) return true;
      if (name == "metadata.wal" || parse_segment_number(name).has_value()) return true;
    }
    return false;
  }

  static std::map<std::string, std::string> recover(const std::string& dir,
                                                    const std::map<std::string, std::string>& files) {
    test::ScratchDir scratch;
    const std::string name = dir.substr(dir.rfind('/') + 1);
    const std::string copy = collection_path(scratch.path(), kTenant, kDatabase, name);
    EXPECT_TRUE(create_dir_all(copy).ok());
    for (const auto& [file, bytes] : files) EXPECT_TRUE(write_file(join_path(copy, file), bytes).ok());
    if (Result<CollectionManifestProbe> probe = read_manifest_probe(copy); probe.ok()) {
      const CollectionSettings settings{probe->d, probe->b, probe->seed, probe->metric};
      Result<std::unique_ptr<Engine>> e =
          Engine::open(collection_open_options(scratch.path(), scratch.path(), kTenant, kDatabase, name, settings));
      EXPECT_TRUE(e.ok()) << dir << ": " << e.error().text();
      if (e.ok()) {
        EXPECT_TRUE(e.value()->close().ok()) << dir;
      }
    }
    std::map<std::string, std::string> out;
    read_tree(copy, "", out);
    return out;
  }

  std::map<std::string, Memo> memo_;
};

// The tree with two kinds of bytes that read the same replaced by what they
// read as; every other file is compared byte for byte.
//   - A graph_ids.json naming no slot reads as none at all: the flush that
//     recovery runs writes one where a close (which keeps the graph state)
//     writes nothing.
//   - The metadata files of a directory (metadata.bin, .docs.zst, .wal,
//     .idx) are taken as the store they open into: its entries in slot order
//     and its index without emptied lists. A close after a recovery keeps
//     metadata.wal beside an older metadata.bin (replayed records are not
//     written again until there is something new), and metadata.idx keeps the
//     lists emptied since its last rebuild, which depends on when the live
//     files were last compacted; neither changes what the store holds.
std::map<std::string, std::string> as_read(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> out;
  std::map<std::string, std::map<std::string, std::string>> metadata_groups;
  for (const auto& [path, bytes] : tree) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == "graph_ids.json" && bytes == "[]") continue;
    if (name.rfind("metadata.", 0) == 0 && name.find(".tmp") == std::string::npos) {
      metadata_groups[dir][name] = bytes;
      continue;
    }
    out[path] = bytes;
  }
  for (const auto& [dir, files] : metadata_groups) {
    test::ScratchDir scratch;
    for (const auto& [name, bytes] : files) EXPECT_TRUE(write_file(scratch.file(name), bytes).ok());
    Result<MetadataStore> store = MetadataStore::open(scratch.file("metadata.bin"));
    if (!store.ok()) {
      out[dir + "/metadata (unreadable)"] = store.error().text();
      continue;
    }
    std::map<uint32_t, const VectorMetadata*> by_slot;
    for (const auto& [slot, m] : store->entries()) by_slot[slot] = &m;
    std::string entries;
    for (const auto& [slot, m] : by_slot) {
      entries += std::to_string(slot) + " ";
      append_properties_json(entries, m->properties);
      entries += m->document ? " doc:" + *m->document + "\n" : " nodoc\n";
    }
    MetadataIndex index = store->index();
    for (auto& [field, keys] : index.values) std::erase_if(keys, [](const auto& k) { return k.second.empty(); });
    std::erase_if(index.values, [](const auto& f) { return f.second.empty(); });
    for (auto& [field, keys] : index.numbers) std::erase_if(keys, [](const auto& k) { return k.second.empty(); });
    std::erase_if(index.numbers, [](const auto& f) { return f.second.empty(); });
    out[dir + "/metadata (entries)"] = entries;
    out[dir + "/metadata (index)"] = encode_metadata_index(index);
  }
  return out;
}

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

// Whether an insert of `rows` meets an id already stored or given twice.
bool refused_insert(const Engine& engine, const std::vector<BatchRow>& rows) {
  std::set<std::string> seen;
  for (const BatchRow& row : rows) {
    if (engine.id_pool.lookup(row.id).has_value() || !seen.insert(row.id).second) return true;
  }
  return false;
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
  RecoveredTrees recovered;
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
          if (kind == 0 && refused_insert(*e.value(), rows)) {
            // A write that fails part-way is dropped unclosed and the next
            // open recovers the log: with a cached engine that log also holds
            // the writes of earlier requests, whose recovery flush takes a
            // graph out of use and writes graph_ids.json, where the model's
            // closes kept both. The routes close after a failed write; here
            // the writes buffered before it are closed first.
            EXPECT_TRUE(lease.settle().ok());
            e = lease.engine(std::nullopt);
            if (!e.ok()) {
              ADD_FAILURE() << e.error().message;
              break;
            }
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
    if (open_per_request) {
      read_tree(root, "", tree);
    } else {
      tree = recovered(root);
    }
    run.trees.push_back(as_read(tree));
  }
  run.counters = app.collections->counters();
  return run;
}

std::string first_difference(const std::map<std::string, std::string>& a,
                             const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, bytes] : a) {
    auto it = b.find(path);
    if (it == b.end()) out += path + " only with the cache; ";
    else if (it->second != bytes) out += path + " differs; ";
  }
  for (const auto& [path, bytes] : b) {
    if (!a.count(path)) out += path + " only without the cache; ";
  }
  return out;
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
