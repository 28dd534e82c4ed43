// The vector routes of mivo_server against the engine they call, in one run:
//  - query: one collection of 100k x 128 unit vectors, top_k 10, keep-alive
//    HTTP/1.1 on loopback with 1 and 8 connections, against Engine::search
//    in this process on 1 and 8 threads with the same queries and the same
//    search settings (target: the server at >= 0.80 of in-process queries/s).
//    Beside it, where a server query's time goes: reading the JSON body, the
//    search, writing the answer.
//  - full runs only (`full` or MIVO_BENCH_FULL=1): 1M x 128, the first query
//    (which opens the collection) and the p50 of later ones against the
//    in-process p50 (target: within 1.5x), and how many opens the registry made.
//  - add: requests of 1,000 x 128 rows into a collection growing to 200k, one
//    connection, against in-process insert_batch of the same rows alone (what
//    the server's cached writer does) and followed by a close and reopen
//    after every batch (what a server that opens the collection per request
//    does). Beside it, the time to read one 1,000-row body.
// Servers run in this process on their own I/O threads; only 127.0.0.1 is
// used; query cells run a fixed time (MIVO_BENCH_SECONDS, default 1.5 s,
// after 0.25 s of warm-up) and alternate with their in-process twins over
// three rounds, of which the median is shown. Files go to $TMPDIR (or /tmp).
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/request_body.h"
#include "collections/collection_directories.h"
#include "collections/collection_registry.h"
#include "common/file.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/search_types.h"
#include "storage/engine/write_mode.h"
#include "vectors/vector_answers.h"

#include "bench_util.h"
#include "server_load_util.h"

namespace {

using namespace server_load;
using bench_util::check;
using bench_util::seconds_since;
using bench_util::value_or_exit;
using bench_util::vector_text;

constexpr uint64_t kD = 128;
constexpr size_t kQueries = 256;
constexpr int kTopK = 10;

std::vector<std::vector<float>> unit_vectors(size_t n, uint64_t seed) {
  mivo::ChaChaRng rng(seed);
  std::vector<std::vector<float>> out(n);
  for (auto& v : out) v = bench_util::unit_vector(rng, kD);
  return out;
}

std::string path_of(const std::string& collection, const std::string& route) {
  return "/v1/tenants/dev/databases/db/collections/" + collection + "/" + route;
}

std::string post_text(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ApiKey mivodev\r\n"
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string query_body(const std::vector<float>& q) {
  return R"({"query_embeddings":[)" + vector_text(q) + R"(],"top_k":)" + std::to_string(kTopK) + "}";
}

std::string add_body(size_t first, const std::vector<std::vector<float>>& rows) {
  std::string ids, embeddings;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      ids.push_back(',');
      embeddings.push_back(',');
    }
    ids += "\"a" + std::to_string(first + i) + "\"";
    embeddings += vector_text(rows[i]);
  }
  return R"({"ids":[)" + ids + R"(],"embeddings":[)" + embeddings + "]}";
}

std::vector<mivo::BatchRow> batch_rows(size_t first, const std::vector<std::vector<float>>& rows) {
  std::vector<mivo::BatchRow> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    out[i].id = "a" + std::to_string(first + i);
    // The server rounds the text's doubles to floats: the same values.
    out[i].vector = rows[i];
  }
  return out;
}

mivo::OpenOptions open_options(const std::string& root, const std::string& collection) {
  CollectionSettings s;
  s.d = kD;
  s.bits = 4;
  return collection_open_options(root, root, "dev", "db", collection, s);
}

void build_collection(const std::string& root, const std::string& collection, size_t n) {
  auto engine = value_or_exit(mivo::Engine::open(open_options(root, collection)), "open");
  const size_t chunk = 20000;
  for (size_t first = 0; first < n; first += chunk) {
    auto vectors = unit_vectors(std::min(chunk, n - first), 1000 + first);
    check(engine->insert_batch(batch_rows(first, vectors), mivo::WriteMode::insert), "insert_batch");
  }
  check(engine->close(), "close");
}

mivo::SearchParams search_params() {
  // What the query route asks of the engine.
  mivo::SearchParams p;
  p.top_k = kTopK;
  p.use_ann = true;
  return p;
}

struct Figures {
  double qps = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures summarise(std::vector<double>& lat_us, double seconds) {
  Figures f;
  f.qps = static_cast<double>(lat_us.size()) / seconds;
  if (!lat_us.empty()) {
    std::sort(lat_us.begin(), lat_us.end());
    f.p50_us = lat_us[lat_us.size() / 2];
    f.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  }
  return f;
}

constexpr int kRounds = 3;

Figures as_figures(const Cell& c, int& failures) {
  failures += static_cast<int>(c.errors);
  return Figures{c.rps, c.p50_us, c.p99_us};
}

// The round with the median queries/s.
Figures median(std::vector<Figures> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Figures& a, const Figures& b) { return a.qps < b.qps; });
  return rounds[rounds.size() / 2];
}

// Engine::search on `threads` threads for `seconds`, each thread walking the
// queries from its own offset.
Figures in_process_queries(const mivo::Engine& engine, const std::vector<std::vector<double>>& queries, int threads,
                           double seconds) {
  const mivo::SearchParams params = search_params();
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  const auto warm_until = Clock::now() + std::chrono::milliseconds(250);
  const auto until = warm_until + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t) * 31;; ++i) {
        const auto t0 = Clock::now();
        if (t0 >= until) break;
        auto hits = engine.search(queries[i % queries.size()], params);
        if (!hits.ok() || hits.value().size() != kTopK) std::exit(1);
        if (t0 >= warm_until) lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (std::thread& th : pool) th.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return summarise(all, seconds);
}

Cell server_queries(int port, const std::vector<std::string>& requests, int conns, double seconds) {
  auto shared = std::make_shared<const std::vector<std::string>>(requests);
  size_t next = 0;
  return run_closed_loop(conns, seconds, [&](Window w, ConnStats& st) {
    next += 31;
    return h1_conn_cycle(port, shared, next, 200, w, st);
  });
}

// Microseconds per call of f over `n` calls.
template <class F>
double micros_per_call(size_t n, F f) {
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return seconds_since(t0) * 1e6 / static_cast<double>(n);
}

struct Server {
  std::shared_ptr<AppState> app;
  std::unique_ptr<ServerUnderTest> sut;
  // The blocking pool's threads let go of an I/O context's executor only
  // after the answer they computed has been dispatched to it, so they are
  // joined while the I/O contexts still exist.
  ~Server() {
    std::shared_ptr<BlockingPool> blocking = std::move(app->blocking);
    blocking.reset();
    sut.reset();
  }
};

std::unique_ptr<Server> start_server(const std::string& root) {
  auto ptr = std::make_unique<Server>();
  Server& s = *ptr;
  s.app = bench_app();
  s.app->local_root = root;
  s.app->storage_uri = root;
  s.app->collections = std::make_shared<CollectionRegistry>(RegistryOptions{.local_root = root, .storage_uri = root});
  s.sut = std::make_unique<ServerUnderTest>();
  listen_on_loopback(*s.sut);
  net::co_spawn(s.sut->pool.at(0), accept_loop(s.sut->acceptor, s.app, s.sut->pool), net::detached);
  s.sut->start();
  return ptr;
}

// One request on a fresh connection: its status and latency.
std::pair<int, double> one_request(int port, const std::string& request) {
  net::io_context ioc;
  int status = 0;
  double us = 0;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    tcp::socket s(ioc);
    boost::system::error_code ec;
    co_await s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), into(ec));
    if (ec) co_return;
    const auto t0 = Clock::now();
    co_await net::async_write(s, net::buffer(request), into(ec));
    std::string buf;
    if (!ec && co_await read_h1_response(s, buf, status)) {
      us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
  }, net::detached);
  ioc.run();
  return {status, us};
}

void query_section(const std::string& root, size_t n, double seconds, int& failures) {
  std::printf("\n== query: %zu x %llu, top_k %d ==\n", n, static_cast<unsigned long long>(kD), kTopK);
  const auto t_build = Clock::now();
  build_collection(root, "q", n);
  std::printf("built in %.1f s\n", seconds_since(t_build));
  const auto qf = unit_vectors(kQueries, 7);
  std::vector<std::vector<double>> queries;
  std::vector<std::string> bodies, requests;
  for (const auto& q : qf) {
    queries.emplace_back(q.begin(), q.end());
    bodies.push_back(query_body(q));
    requests.push_back(post_text(path_of("q", "query"), bodies.back()));
  }

  std::unique_ptr<Server> server = start_server(root);
  const auto [first_status, first_us] = one_request(server->sut->port, requests[0]);
  if (first_status != 200) ++failures;
  // The in-process figures are taken on the engine the server itself holds
  // (under a read lease, released before the server's turn), alternating
  // with the server's cells, so both read the same memory in the same state.
  CollectionRegistry& registry = *server->app->collections;
  const CollectionRef ref{"dev", "db", "q"};
  auto on_engine = [&](auto f) {
    CollectionRegistry::Lease lease = registry.acquire(ref, LockMode::kShared);
    ApiResult<mivo::Engine*> engine = lease.engine(std::nullopt);
    if (!engine.ok()) std::exit(1);
    return f(*engine.value());
  };
  auto in_process = [&](int threads) {
    return on_engine([&](const mivo::Engine& e) { return in_process_queries(e, queries, threads, seconds); });
  };
  // The machine is shared: the cells alternate over a few rounds and each
  // variant's figures are the median round's (by queries/s).
  std::vector<Figures> in1, s1, in8, s8;
  for (int round = 0; round < kRounds; ++round) {
    in1.push_back(in_process(1));
    s1.push_back(as_figures(server_queries(server->sut->port, requests, 1, seconds), failures));
    in8.push_back(in_process(8));
    s8.push_back(as_figures(server_queries(server->sut->port, requests, 8, seconds), failures));
  }

  // Where one server query's time goes, on one thread.
  double parse_us = 0, search_us = 0, write_us = 0;
  on_engine([&](const mivo::Engine& engine) {
    const size_t reps = 4 * kQueries;
    parse_us = micros_per_call(reps, [&](size_t i) {
      auto r = mivo::server::extract_query_vectors_request(bodies[i % kQueries]);
      if (!r.ok()) std::exit(1);
    });
    std::vector<std::vector<mivo::SearchHit>> hits(kQueries);
    const mivo::SearchParams params = search_params();
    search_us = micros_per_call(kQueries, [&](size_t i) { hits[i] = engine.search(queries[i], params).value(); });
    write_us = micros_per_call(reps, [&](size_t i) {
      mivo::server::QueryAnswerWriter w(mivo::server::IncludeSet{true, true, true, true}, false);
      w.add_result(hits[i % kQueries]);
      if (w.take().empty()) std::exit(1);
    });
    return 0;
  });

  std::printf("first query through the server (opens the collection): %.1f ms; registry opens %llu\n",
              first_us / 1000, static_cast<unsigned long long>(server->app->collections->counters().engine_opens));
  std::printf("per query in-process, one thread: read body %.1f us, search %.1f us, write answer %.1f us\n",
              parse_us, search_us, write_us);
  std::printf("%-30s %6s %10s %9s %9s %12s\n", "variant", "conc", "queries/s", "p50_us", "p99_us",
              "x in-process");
  auto row = [](const char* name, int conc, double qps, double p50, double p99, double base) {
    std::printf("%-30s %6d %10.0f %9.1f %9.1f %12.2f\n", name, conc, qps, p50, p99, base > 0 ? qps / base : 0.0);
  };
  const Figures i1 = median(in1), m1 = median(s1), i8 = median(in8), m8 = median(s8);
  row("in-process Engine::search", 1, i1.qps, i1.p50_us, i1.p99_us, i1.qps);
  row("server HTTP/1.1 keep-alive", 1, m1.qps, m1.p50_us, m1.p99_us, i1.qps);
  row("in-process Engine::search", 8, i8.qps, i8.p50_us, i8.p99_us, i8.qps);
  row("server HTTP/1.1 keep-alive", 8, m8.qps, m8.p50_us, m8.p99_us, i8.qps);
  std::printf("targets: server >= 0.80 x in-process queries/s; p50 server / in-process, 1 connection: %.2f "
              "(<= 1.5 at 1M)\n",
              i1.p50_us > 0 ? m1.p50_us / i1.p50_us : 0.0);
  std::fflush(stdout);
}

void add_section(const std::string& root, size_t total, int& failures) {
  constexpr size_t kRows = 1000;
  const size_t requests_n = total / kRows;
  std::printf("\n== add: %zu requests of %zu x %llu rows, growing to %zu ==\n", requests_n, kRows,
              static_cast<unsigned long long>(kD), total);
  std::vector<std::vector<std::vector<float>>> batches(requests_n);
  for (size_t b = 0; b < requests_n; ++b) batches[b] = unit_vectors(kRows, 50000 + b);

  // In-process: insert_batch alone, on one engine closed at the end.
  double alone_s = 0;
  {
    auto engine = value_or_exit(mivo::Engine::open(open_options(root, "in_alone")), "open");
    const auto t0 = Clock::now();
    for (size_t b = 0; b < requests_n; ++b) {
      check(engine->insert_batch(batch_rows(b * kRows, batches[b]), mivo::WriteMode::insert), "insert_batch");
    }
    check(engine->close(), "close");
    alone_s = seconds_since(t0);
  }
  // In-process: each batch closed and the collection opened again, as the
  // server's registry does around every write.
  double closing_s = 0;
  std::vector<double> closing_lat;
  {
    const auto t0 = Clock::now();
    for (size_t b = 0; b < requests_n; ++b) {
      const auto t1 = Clock::now();
      auto engine = value_or_exit(mivo::Engine::open(open_options(root, "in_close")), "open");
      check(engine->insert_batch(batch_rows(b * kRows, batches[b]), mivo::WriteMode::insert), "insert_batch");
      check(engine->close(), "close");
      closing_lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
    }
    closing_s = seconds_since(t0);
  }

  build_collection(root, "add", 0);
  std::unique_ptr<Server> server = start_server(root);
  std::vector<std::string> requests(requests_n);
  for (size_t b = 0; b < requests_n; ++b) requests[b] = post_text(path_of("add", "add"), add_body(b * kRows, batches[b]));
  const std::string body0 = add_body(0, batches[0]);
  const double parse_us = micros_per_call(20, [&](size_t) {
    if (!mivo::server::extract_add_vectors_request(body0).ok()) std::exit(1);
  });
  std::vector<double> server_lat;
  const auto t0 = Clock::now();
  {
    net::io_context ioc;
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
      tcp::socket s(ioc);
      boost::system::error_code ec;
      co_await s.async_connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server->sut->port)), into(ec));
      if (ec) co_return;
      std::string buf;
      for (const std::string& r : requests) {
        const auto t1 = Clock::now();
        co_await net::async_write(s, net::buffer(r), into(ec));
        int status = 0;
        if (ec || !co_await read_h1_response(s, buf, status) || status != 201) {
          ++failures;
          co_return;
        }
        server_lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
      }
    }, net::detached);
    ioc.run();
  }
  const double server_s = seconds_since(t0);

  std::vector<double> none;
  const Figures closing = summarise(closing_lat, closing_s);
  const Figures served = summarise(server_lat, server_s);
  std::printf("read one %zu-byte body of 1,000 rows: %.0f us\n", body0.size(), parse_us);
  std::printf("%-40s %11s %9s %9s %16s %8s\n", "variant", "vectors/s", "p50_ms", "p99_ms", "x close+reopen",
              "x alone");
  const double base = static_cast<double>(total) / closing_s;
  const double alone = static_cast<double>(total) / alone_s;
  auto row = [&](const char* name, double seconds, const Figures* f) {
    const double vps = static_cast<double>(total) / seconds;
    std::printf("%-40s %11.0f %9.1f %9.1f %16.2f %8.2f\n", name, vps, f ? f->p50_us / 1000 : 0.0,
                f ? f->p99_us / 1000 : 0.0, vps / base, vps / alone);
  };
  row("in-process insert_batch alone", alone_s, nullptr);
  row("in-process open+insert_batch+close", closing_s, &closing);
  row("server HTTP/1.1, 1 connection", server_s, &served);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = bench_util::full_run(argc, argv);
  const double seconds = cell_seconds();
  print_header("bench_server_vectors", seconds);
  std::printf("%s\n", bench_util::build_label().c_str());
  int failures = 0;
  {
    const std::string root = bench_util::scratch_dir();
    query_section(root, 100000, seconds, failures);
    check(mivo::remove_tree_if_exists(root), "remove scratch");
  }
  if (full) {
    const std::string root = bench_util::scratch_dir();
    query_section(root, 1000000, seconds, failures);
    check(mivo::remove_tree_if_exists(root), "remove scratch");
  }
  {
    const std::string root = bench_util::scratch_dir();
    add_section(root, 200000, failures);
    check(mivo::remove_tree_if_exists(root), "remove scratch");
  }
  if (failures != 0) std::printf("FAILED requests: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
