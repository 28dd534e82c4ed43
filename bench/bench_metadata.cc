// Metadata at one million slots: filtered selection answered by the value
// index (prefilter) against testing every slot with filter_matches, for a
// selective equality, a broad range and a filter the index cannot answer; and
// the store's put rate (single and batched) and flush, beside a plain
// sequential write of the same bytes; reopen (entries kept as file text), the
// first read that parses them and the drops of both forms, beside a plain
// read of metadata.bin and metadata.idx (ratio: time / read). Every prefilter
// answer is checked against the slot-by-slot result in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "storage/metadata/filter_prefilter.h"
#include "storage/metadata/metadata_filter.h"
#include "storage/metadata/metadata_store.h"

namespace {

using mivo::JsonValue;
using mivo::MetadataStore;
using mivo::PostingList;
using mivo::VectorMetadata;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSlots = 1'000'000;
constexpr size_t kBatch = 5000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Median of `runs` timings of f, in seconds.
double median_seconds(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(seconds_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Five fields: a string of 1000 values, a float price, an integer year, a
// boolean and a nested object.
VectorMetadata make_row(std::mt19937_64& rng) {
  VectorMetadata m;
  std::string cat = "c";
  cat += std::to_string(rng() % 1000);
  std::string brand = "b";
  brand += std::to_string(rng() % 50);
  m.properties["cat"] = std::move(cat);
  m.properties["price"] = static_cast<double>(rng() % 100000) / 100.0;
  m.properties["year"] = static_cast<uint64_t>(1990 + rng() % 35);
  m.properties["active"] = rng() % 2 == 0;
  m.properties["info"] = JsonValue::object({{"brand", std::move(brand)}});
  return m;
}

std::string human_bytes(uint64_t b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(b) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

int main() {
  std::printf("bench_metadata  slots=%u  fields=5  build=%s\n", kSlots,
#ifdef NDEBUG
              "release"
#else
              "debug (WARNING: timings are not representative)"
#endif
  );
  std::string tmpl = "/tmp/mivo_bench_metadata_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string snapshot = dir + "/metadata.bin";

  std::mt19937_64 rng(7);
  std::vector<VectorMetadata> rows;
  rows.reserve(kSlots);
  for (uint32_t i = 0; i < kSlots; ++i) rows.push_back(make_row(rng));

  // ---- writes ----
  auto store_or = MetadataStore::open(snapshot);
  if (!store_or.ok()) {
    std::fprintf(stderr, "open failed: %s\n", store_or.error().text().c_str());
    return 1;
  }
  MetadataStore store = std::move(store_or).value();
  const uint32_t kSingle = 20000;
  auto t0 = Clock::now();
  for (uint32_t s = 0; s < kSingle; ++s) {
    if (!store.put(s, rows[s]).ok()) return 1;
  }
  const double single_s = seconds_since(t0);
  t0 = Clock::now();
  std::vector<std::pair<uint32_t, const VectorMetadata*>> batch;
  for (uint32_t s = kSingle; s < kSlots; s += kBatch) {
    batch.clear();
    for (uint32_t i = s; i < std::min<uint32_t>(s + kBatch, kSlots); ++i) batch.emplace_back(i, &rows[i]);
    if (!store.put_batch(batch).ok()) return 1;
  }
  const double batch_s = seconds_since(t0);
  const uint64_t wal_bytes = *mivo::file_size(store.wal_path());

  t0 = Clock::now();
  if (!store.flush().ok()) return 1;
  const double flush_s = seconds_since(t0);
  const uint64_t bin_bytes = *mivo::file_size(store.snapshot_path());
  const uint64_t idx_bytes = *mivo::file_size(store.index_path());

  // Physical baseline: one sequential write of as many bytes as the flush wrote.
  const std::string blob(bin_bytes + idx_bytes, 'x');
  t0 = Clock::now();
  if (!mivo::write_file(dir + "/baseline.bin", blob).ok()) return 1;
  const double baseline_s = seconds_since(t0);
  (void)mivo::remove_file_if_exists(dir + "/baseline.bin");

  // Reopen (entries kept as file text), the first read that needs them
  // parsed, and the drops of both forms, best of 3, beside one plain read of
  // the files open reads.
  double read_s = 1e9, reopen_s = 1e9, parse_s = 1e9, drop_unparsed_s = 1e9, drop_parsed_s = 1e9;
  bool same_index = true;
  for (int run = 0; run < 3; ++run) {
    t0 = Clock::now();
    const bool read_ok = mivo::read_file(snapshot).ok() && mivo::read_file(store.index_path()).ok();
    read_s = std::min(read_s, seconds_since(t0));
    if (!read_ok) return 1;
    t0 = Clock::now();
    auto reopened = MetadataStore::open(snapshot);
    reopen_s = std::min(reopen_s, seconds_since(t0));
    if (!reopened.ok()) return 1;
    same_index = same_index && reopened->index() == store.index();
    t0 = Clock::now();
    reopened = mivo::Error("released");
    drop_unparsed_s = std::min(drop_unparsed_s, seconds_since(t0));
    reopened = MetadataStore::open(snapshot);
    if (!reopened.ok()) return 1;
    t0 = Clock::now();
    if (reopened->entries().size() != store.size()) return 1;
    parse_s = std::min(parse_s, seconds_since(t0));
    t0 = Clock::now();
    reopened = mivo::Error("released");
    drop_parsed_s = std::min(drop_parsed_s, seconds_since(t0));
  }
  const std::string index_copy = *mivo::read_file(store.index_path());
  (void)mivo::remove_file_if_exists(store.index_path());
  t0 = Clock::now();
  auto reopened = MetadataStore::open(snapshot);
  const double rebuild_s = seconds_since(t0);
  if (!reopened.ok()) return 1;
  reopened = mivo::Error("released");
  if (!mivo::write_file(store.index_path(), index_copy).ok()) return 1;

  std::printf("\nwrites (files: metadata.wal %s, metadata.bin %s, metadata.idx %s)\n", human_bytes(wal_bytes).c_str(),
              human_bytes(bin_bytes).c_str(), human_bytes(idx_bytes).c_str());
  std::printf("%-36s %12s %14s\n", "operation", "seconds", "rate");
  std::printf("%-36s %12.3f %11.0f /s\n", "put, one log opening each (20k)", single_s, kSingle / single_s);
  std::printf("%-36s %12.3f %11.0f /s\n", "put_batch of 5000 (980k)", batch_s, (kSlots - kSingle) / batch_s);
  std::printf("%-36s %12.3f %11.1f MiB/s\n", "flush (bin + idx, 1M entries)", flush_s,
              static_cast<double>(bin_bytes + idx_bytes) / flush_s / 1048576.0);
  std::printf("%-36s %12.3f %11.1f MiB/s\n", "  baseline: write of the same bytes", baseline_s,
              static_cast<double>(bin_bytes + idx_bytes) / baseline_s / 1048576.0);
  std::printf("%-36s %12.3f %14s\n", "  baseline: read of bin + idx", read_s, "");
  std::printf("%-36s %12.3f %11.2fx  %s\n", "reopen, index loaded (best of 3)", reopen_s, reopen_s / read_s,
              same_index ? "index equal" : "INDEX DIFFERS");
  std::printf("%-36s %12.3f %11.2fx\n", "  drop after reopen", drop_unparsed_s, drop_unparsed_s / read_s);
  std::printf("%-36s %12.3f %11.2fx\n", "  first read parsing every entry", parse_s, parse_s / read_s);
  std::printf("%-36s %12.3f %11.2fx\n", "  drop after that read", drop_parsed_s, drop_parsed_s / read_s);
  std::printf("%-36s %12.3f %11.2fx\n", "reopen, index rebuilt", rebuild_s, rebuild_s / read_s);

  // ---- filtered selection ----
  PostingList live(kSlots);
  for (uint32_t i = 0; i < kSlots; ++i) live[i] = i;
  struct Query {
    const char* name;
    const char* filter;
  };
  const Query queries[] = {
      {"selective equality", R"({"cat": "c42"})"},
      {"broad range", R"({"price": {"$gte": 100, "$lt": 900}})"},
      {"unindexable (dotted path)", R"({"info.brand": "b7"})"},
  };
  std::printf("\nfiltered selection over %u live slots (median of 5)\n", kSlots);
  std::printf("%-28s %10s %14s %14s %10s %s\n", "filter", "hits", "prefilter ms", "one-by-one ms", "speedup",
              "check");
  for (const Query& q : queries) {
    const JsonValue filter = JsonValue::parse(q.filter);
    std::optional<PostingList> pre;
    const double pre_s = median_seconds(5, [&] { pre = mivo::index_prefilter(store.index(), filter, live); });
    PostingList slow;
    const double slow_s = median_seconds(5, [&] {
      slow.clear();
      const auto views = store.get_many(live);
      static const mivo::MetadataProperties kEmpty;
      for (const uint32_t s : live) {
        const auto it = views.find(s);
        if (mivo::filter_matches(it == views.end() ? kEmpty : *it->second, filter, 0)) slow.push_back(s);
      }
    });
    if (pre) {
      std::printf("%-28s %10zu %14.2f %14.2f %9.1fx %s\n", q.name, slow.size(), pre_s * 1e3, slow_s * 1e3,
                  slow_s / pre_s, *pre == slow ? "equal" : "MISMATCH");
    } else {
      std::printf("%-28s %10zu %14s %14.2f %10s %s\n", q.name, slow.size(), "declined", slow_s * 1e3, "-",
                  "one-by-one");
    }
  }
  (void)mivo::remove_tree_if_exists(dir);
  return 0;
}
