// In-process search of one collection directory of a server's data root, the
// baseline bench/server_load.py sets the query route against: the collection
// opened through the server's registry with the server's fixed settings, and
// Engine::search with the parameters the query route passes, from 1, 8 and 64
// threads, each searching again as soon as its answer is in.
//
//   bench_collection_query <data root> <tenant> <database> <collection>
//                          <query file: numbers separated by commas> <top_k> <seconds> <threads,...>
//
// Prints one line per thread count: "threads <n> rps <r> p50_us <a> p99_us <b>".
// Without arguments it says how it is driven and exits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collections/collection_registry.h"
#include "storage/engine/search_types.h"

using namespace mivo;
using namespace mivo::server;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc != 9) {
    std::printf("bench_collection_query: the in-process baseline of bench/server_load.py routes; run that script\n");
    return 0;
  }
  const CollectionRef ref{argv[2], argv[3], argv[4]};
  std::ifstream qf(argv[5]);
  std::vector<double> query;
  for (std::string item; std::getline(qf, item, ',');) query.push_back(std::atof(item.c_str()));
  const uint64_t top_k = std::strtoull(argv[6], nullptr, 10);
  const double seconds = std::atof(argv[7]);
  std::vector<int> thread_counts;
  std::stringstream list(argv[8]);
  for (std::string item; std::getline(list, item, ',');) thread_counts.push_back(std::atoi(item.c_str()));

  CollectionRegistry registry(RegistryOptions{argv[1], argv[1]});
  CollectionRegistry::Lease lease = registry.acquire(ref, LockMode::kShared);
  ApiResult<Engine*> opened = lease.engine(std::nullopt);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  const Engine& engine = *opened.value();
  SearchParams params;
  params.top_k = std::min<uint64_t>(top_k, engine.count(nullptr));
  params.use_ann = true;
  params.include_id = true;

  for (int threads : thread_counts) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
    std::atomic<bool> failed{false};
    const auto warm_until = Clock::now() + std::chrono::milliseconds(500);
    const auto until = warm_until + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (;;) {
          const auto t0 = Clock::now();
          if (t0 >= until) break;
          if (!engine.search(query, params).ok()) failed = true;
          if (t0 >= warm_until) {
            latencies[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
        }
      });
    }
    for (std::thread& t : pool) t.join();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double p50 = all.empty() ? 0 : all[all.size() / 2];
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("threads %d rps %.1f p50_us %.1f p99_us %.1f%s\n", threads, static_cast<double>(all.size()) / seconds, p50,
                p99, failed ? " FAILED" : "");
  }
  return 0;
}
