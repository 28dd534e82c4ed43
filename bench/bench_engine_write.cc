// The engine's write road and its reads by id, each next to a baseline taken
// in the same run:
//
//   insert_batch   vectors/s at d = 128, 768, 1536 (4 bits, fast mode, dense
//                  and Hadamard rotations, with and without metadata), on one
//                  thread and on the worker pool, against quantize_batch alone
//                  on the same rows: the ratio is the share of the quantizer's
//                  rate the whole road (checks, log, store, metadata, text,
//                  flushes at the default threshold) keeps; "no-flush" is the
//                  same road with the threshold beyond the run.
//   raw vectors    insert_batch at d = 768 into collections that keep raw
//                  vectors for reranking (each row's record stored and
//                  logged with it), against the same road keeping none.
//   delete_batch   of 10% of the ids of a large collection, against appending
//                  the same delete entries to a log alone.
//   get_many       of 1000 ids, against 1000 id pool lookups alone.
//   list_ids       pages of 100 (deep offsets, with and without a filter),
//                  against one walk of the id pool's live slots.
//
// MIVO_BENCH_ROWS sets the rows per insert shape (default 5000),
// MIVO_BENCH_D keeps one dimension only, and MIVO_BENCH_IDS sets the size of
// the delete/read collection (default 1000000).
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "json/reader.h"
#include "quantizer/prod.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/write_mode.h"
#include "storage/wal_writer.h"

namespace {

using namespace mivo;
using clock_type = std::chrono::steady_clock;

constexpr size_t kBatchRows = 5000;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A scratch directory removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/mivo-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path = templ;
  }
  ~TempDir() { (void)remove_tree_if_exists(path); }
};

std::unique_ptr<Engine> open_collection(const std::string& dir, uint64_t d, bool dense,
                                        std::optional<uint64_t> threshold = std::nullopt,
                                        RerankPrecision precision = RerankPrecision::disabled) {
  OpenOptions o;
  o.storage_uri = dir;
  o.local_dir = dir;
  o.d = d;
  o.bits = 4;
  o.fast_mode = true;
  o.rerank = precision != RerankPrecision::disabled;
  o.rerank_precision = precision;
  o.quantizer_type = dense ? "dense" : "srht";
  o.wal_flush_threshold = threshold;
  Result<std::unique_ptr<Engine>> e = Engine::open(o);
  if (!e.ok()) {
    std::fprintf(stderr, "open failed: %s\n", e.error().text().c_str());
    std::exit(1);
  }
  return std::move(e).value();
}

std::vector<std::vector<float>> make_vectors(size_t count, size_t d, uint64_t seed) {
  ChaChaRng rng(seed);
  std::vector<std::vector<float>> rows(count, std::vector<float>(d));
  for (auto& row : rows) {
    for (float& v : row) v = static_cast<float>(standard_normal(rng));
  }
  return rows;
}

const char* const kWords[] = {"harbour", "lantern", "quarry", "meadow", "copper", "violet", "signal", "timber"};

// The rows of one measured insert run, in batches of the road's chunk size.
std::vector<std::vector<BatchRow>> make_batches(const std::vector<std::vector<float>>& vectors, bool with_metadata,
                                                uint64_t run) {
  std::vector<std::vector<BatchRow>> batches;
  for (size_t first = 0; first < vectors.size(); first += kBatchRows) {
    std::vector<BatchRow> batch;
    for (size_t i = first; i < std::min(vectors.size(), first + kBatchRows); ++i) {
      BatchRow r;
      r.id = "r" + std::to_string(run) + "-" + std::to_string(i);
      r.vector = vectors[i];
      if (with_metadata) {
        r.properties.emplace("category", JsonValue(std::string(kWords[i % 8])));
        r.properties.emplace("rank", JsonValue(static_cast<uint64_t>(i)));
        r.properties.emplace("score", JsonValue(static_cast<double>(i % 100) / 7.0));
        r.document = std::string(kWords[i % 8]) + " " + kWords[(i / 8) % 8] + " " + kWords[(i / 64) % 8] +
                     " item " + std::to_string(i);
      }
      batch.push_back(std::move(r));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// quantize_batch over the rows in chunks, vectors per second.
double quantize_rate(const ProdQuantizer& q, const std::vector<std::vector<float>>& vectors) {
  const auto t0 = clock_type::now();
  for (size_t first = 0; first < vectors.size(); first += kBatchRows) {
    std::vector<std::span<const float>> views;
    for (size_t i = first; i < std::min(vectors.size(), first + kBatchRows); ++i) views.emplace_back(vectors[i]);
    auto codes = q.quantize_batch(std::span<const std::span<const float>>(views));
    benchmark::DoNotOptimize(codes.data());
  }
  return double(vectors.size()) / seconds_since(t0);
}

// An empty, closed collection of this shape, made on first use.
const std::string& template_dir(size_t d, bool dense, RerankPrecision precision) {
  static std::map<std::tuple<size_t, bool, RerankPrecision>, std::unique_ptr<TempDir>> made;
  std::unique_ptr<TempDir>& dir = made[{d, dense, precision}];
  if (!dir) {
    dir = std::make_unique<TempDir>();
    auto e = open_collection(dir->path, d, dense, std::nullopt, precision);
    if (!e->close().ok()) std::exit(1);
  }
  return dir->path;
}

// insert_batch of every row into a fresh collection, vectors per second; the
// batches are built before the clock starts. With `flushes` the collection
// keeps the default threshold (a flush after every 5000 rows); without, the
// threshold lies beyond the run.
double insert_rate(size_t d, bool dense, bool with_metadata, bool flushes,
                   const std::vector<std::vector<float>>& vectors, int run,
                   RerankPrecision precision = RerankPrecision::disabled) {
  double rate = 0.0;
  {
    TempDir dir;
    // A copy of an empty collection made once per shape: building a dense
    // rotation for a new collection takes longer than the run itself.
    std::filesystem::copy(template_dir(d, dense, precision), dir.path,
                          std::filesystem::copy_options::overwrite_existing);
    const std::optional<uint64_t> threshold =
        flushes ? std::nullopt : std::optional<uint64_t>(vectors.size() + 1);
    auto e = open_collection(dir.path, d, dense, threshold, precision);
    std::vector<std::vector<BatchRow>> batches = make_batches(vectors, with_metadata, run);
    const auto t0 = clock_type::now();
    for (auto& batch : batches) {
      const Status s = e->insert_batch(std::move(batch), WriteMode::insert);
      if (!s.ok()) {
        std::fprintf(stderr, "insert_batch failed: %s\n", s.error().text().c_str());
        std::exit(1);
      }
    }
    rate = double(vectors.size()) / seconds_since(t0);
    (void)e->close();
  }
  return rate;
}

void bench_inserts(size_t rows) {
  std::printf("insert_batch  rows/shape=%zu  batches of %zu  pool=%zu threads  build=%s\n", rows, kBatchRows,
              pool_size(),
#ifdef NDEBUG
              "release"
#else
              "debug (figures not representative)"
#endif
  );
  std::printf("%5s  %-8s  %-8s  %-7s  %13s  %13s  %6s  %13s  %6s\n", "d", "rotation", "metadata", "threads",
              "quantize v/s", "insert v/s", "ratio", "no-flush v/s", "ratio");
  const uint64_t only_d = env_or("MIVO_BENCH_D", 0);
  for (const size_t d : {128u, 768u, 1536u}) {
    if (only_d != 0 && d != only_d) continue;
    const auto vectors = make_vectors(rows, d, d);
    for (const bool dense : {true, false}) {
      const ProdQuantizer q =
          dense ? ProdQuantizer::new_dense_fast(d, 4, 42) : ProdQuantizer::new_srht_fast(d, 4, 42);
      for (const bool one_thread : {true, false}) {
        std::optional<tbb::global_control> limit;
        if (one_thread) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
        for (const bool with_metadata : {false, true}) {
          // Best of two rounds, the three figures taken in turn, so that
          // the load of a shared machine weighs on each alike.
          double quantize = 0.0;
          double insert = 0.0;
          double unflushed = 0.0;
          for (int round = 0; round < 2; ++round) {
            quantize = std::max(quantize, quantize_rate(q, vectors));
            insert = std::max(insert, insert_rate(d, dense, with_metadata, true, vectors, round));
            unflushed = std::max(unflushed, insert_rate(d, dense, with_metadata, false, vectors, round));
          }
          std::printf("%5zu  %-8s  %-8s  %-7s  %13.0f  %13.0f  %5.2fx  %13.0f  %5.2fx\n", d,
                      dense ? "dense" : "hadamard", with_metadata ? "yes" : "no", one_thread ? "1" : "pool",
                      quantize, insert, insert / quantize, unflushed, unflushed / quantize);
          std::fflush(stdout);
        }
      }
    }
  }
}

// The write road when the collection keeps raw vectors: each row's record is
// encoded once, logged with the row and copied into live_vectors.bin.
void bench_raw_vector_inserts(size_t rows) {
  constexpr size_t d = 768;
  std::printf("\ninsert_batch keeping raw vectors  d=%zu  dense  rows=%zu  pool=%zu threads  no-flush\n", d, rows,
              pool_size());
  std::printf("%-12s  %13s  %13s\n", "rerank", "insert v/s", "x none");
  const auto vectors = make_vectors(rows, d, 9);
  const RerankPrecision precisions[] = {RerankPrecision::disabled, RerankPrecision::int8, RerankPrecision::f16,
                                        RerankPrecision::f32};
  double best[std::size(precisions)] = {};
  // Best of three rounds, the variants taken in turn.
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < std::size(precisions); ++k)
      best[k] = std::max(best[k], insert_rate(d, true, false, false, vectors, round, precisions[k]));
  }
  for (size_t k = 0; k < std::size(precisions); ++k) {
    std::printf("%-12s  %13.0f  %12.2fx\n", std::string(rerank_precision_name(precisions[k])).c_str(), best[k],
                best[k] / best[0]);
  }
  std::fflush(stdout);
}

void bench_deletes_and_reads(uint64_t ids) {
  constexpr size_t d = 16;
  TempDir dir;
  auto e = open_collection(dir.path, d, true, ids + 1);
  {
    const auto vectors = make_vectors(4096, d, 5);
    const auto t0 = clock_type::now();
    for (uint64_t first = 0; first < ids; first += 50000) {
      std::vector<BatchRow> batch;
      for (uint64_t i = first; i < std::min(ids, first + 50000); ++i) {
        BatchRow r;
        r.id = "id-" + std::to_string(i);
        r.vector = vectors[i % vectors.size()];
        if (i % 4 == 0) r.properties.emplace("quarter", JsonValue(std::string("first")));
        batch.push_back(std::move(r));
      }
      if (!e->insert_batch(std::move(batch), WriteMode::insert).ok()) std::exit(1);
    }
    if (!e->flush().ok()) std::exit(1);
    std::printf("\ncollection of %llu ids (d=%zu) written and flushed in %.2f s\n",
                static_cast<unsigned long long>(ids), d, seconds_since(t0));
  }

  ChaChaRng rng(11);
  std::vector<std::string> victims;
  for (uint64_t i = 0; i < ids / 10; ++i) victims.push_back("id-" + std::to_string(rng.next_below(ids)));

  // Baseline: the same delete entries appended one by one to a log alone.
  double log_only = 0.0;
  {
    TempDir other;
    Result<Wal> wal = Wal::open(other.path + "/wal.log");
    if (!wal.ok()) std::exit(1);
    const auto t0 = clock_type::now();
    for (const std::string& id : victims) {
      WalEntry entry;
      entry.id = id;
      entry.metadata_json = "{}";
      entry.deleted = true;
      if (!wal->append_batch(std::span<const WalEntry>(&entry, 1)).ok()) std::exit(1);
    }
    log_only = seconds_since(t0);
  }
  const auto t0 = clock_type::now();
  Result<uint64_t> deleted = e->delete_batch(victims);
  const double took = seconds_since(t0);
  if (!deleted.ok()) std::exit(1);
  std::printf("%-34s  %12s  %12s  %7s\n", "operation", "time", "baseline", "ratio");
  std::printf("%-34s  %10.1f ms  %10.1f ms  %6.2fx   (%llu of %zu listed ids were live; "
              "baseline: log appends alone)\n",
              "delete_batch 10% of ids", took * 1e3, log_only * 1e3, took / log_only,
              static_cast<unsigned long long>(*deleted), victims.size());

  // get_many of 1000 ids (some deleted) against 1000 id pool lookups.
  std::vector<std::string> wanted;
  for (int i = 0; i < 1000; ++i) wanted.push_back("id-" + std::to_string(rng.next_below(ids)));
  constexpr int kReps = 200;
  double lookups = 1e30;
  double reads = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto t1 = clock_type::now();
    for (int r = 0; r < kReps; ++r) {
      uint64_t found = 0;
      for (const std::string& id : wanted) found += e->id_pool.lookup(id).has_value();
      benchmark::DoNotOptimize(found);
    }
    lookups = std::min(lookups, seconds_since(t1) / kReps);
    t1 = clock_type::now();
    for (int r = 0; r < kReps; ++r) {
      auto got = e->get_many(wanted);
      benchmark::DoNotOptimize(got.data());
    }
    reads = std::min(reads, seconds_since(t1) / kReps);
  }
  std::printf("%-34s  %10.1f us  %10.1f us  %6.2fx   (baseline: 1000 id pool lookups)\n", "get_many 1000 ids",
              reads * 1e6, lookups * 1e6, reads / lookups);

  // Pages of 100 at deep offsets, against one walk of the live slots.
  double walk = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto t1 = clock_type::now();
    auto slots = e->id_pool.live_slots();
    benchmark::DoNotOptimize(slots.data());
    walk = std::min(walk, seconds_since(t1));
  }
  const MetadataFilter quarter = *json::parse(R"({"quarter":"first"})");
  const uint64_t live = e->id_pool.live_count();
  struct Page {
    const char* name;
    const MetadataFilter* filter;
    uint64_t offset;
  } pages[] = {{"list_ids page, offset 0", nullptr, 0},
               {"list_ids page, offset live/2", nullptr, live / 2},
               {"list_ids page, last page", nullptr, live - 100},
               {"list_ids filtered page, offset 0", &quarter, 0},
               {"list_ids filtered page, deep", &quarter, live / 8}};
  for (const Page& p : pages) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
      const auto t1 = clock_type::now();
      auto page = e->list_ids(p.filter, p.offset, 100);
      benchmark::DoNotOptimize(page.data());
      best = std::min(best, seconds_since(t1));
    }
    std::printf("%-34s  %10.1f us  %10.1f us  %6.2fx   (baseline: one walk of the live slots)\n", p.name,
                best * 1e6, walk * 1e6, best / walk);
  }
  (void)e->close();
}

}  // namespace

int main() {
  bench_inserts(env_or("MIVO_BENCH_ROWS", 5000));
  bench_raw_vector_inserts(env_or("MIVO_BENCH_ROWS", 5000));
  bench_deletes_and_reads(env_or("MIVO_BENCH_IDS", 1000000));
  return 0;
}
