// Seeded mutation loop over the HTTP/2 connection: after a valid preface, the
// bytes of real client sessions mutated (flips, cuts, splices, repeated
// runs) and frames of random type, flags, stream and payload, fed in chunks
// of random size while handlers finish early, late, fail or never. The
// connection must never crash or touch freed memory (this program also runs
// under AddressSanitizer and UBSan), never run more handlers than its bound,
// and once it has ended it must stay ended. A failure prints its round.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "server/http2_client_test.h"
#include "server/request_body_cases.h"

namespace mivo::server {
namespace {

using namespace testing;

// What a client session sends, preface included: several requests, one with
// a held body that is released later, one reset.
std::string client_bytes(int variant) {
  H2Client c;
  const H2Client::Headers json = {{"authorization", "ApiKey mivodev"}, {"content-type", "application/json"}};
  std::string out;
  const auto cases = body_cases();
  c.submit("GET", "/healthz", {}, std::nullopt);
  const auto& bc = cases[static_cast<size_t>(variant) % cases.size()];
  c.submit("POST", body_route_path(bc.route), json, bc.body);
  const int32_t held = c.submit("POST", body_route_path(BodyRoute::kIndex), json, std::string(), true);
  c.submit("HEAD", "/healthz", {{"x-request-id", "r1"}}, std::nullopt);
  out += c.take_output();
  c.release_body(held, "{\"a\":" + std::string(variant % 40, '[') + "1" + std::string(variant % 40, ']') + "}");
  const int32_t gone = c.submit("DELETE", "/v1/tenants/dev/databases/d/collections/c", json, std::nullopt);
  c.reset(gone);
  out += c.take_output();
  return out;
}

void mutate(std::string& s, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // Leave the preface alone most of the time: what follows it is the target.
    const size_t floor = rng() % 8 == 0 ? 0 : kPreface.size();
    if (s.size() <= floor) {
      s.push_back(static_cast<char>(rng()));
      continue;
    }
    const size_t at = floor + rng() % (s.size() - floor);
    switch (rng() % 6) {
      case 0: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
      case 1: s[at] = static_cast<char>(rng()); break;
      case 2: s.erase(at, 1 + rng() % 16); break;
      case 3: s.insert(at, s.substr(floor + rng() % (s.size() - floor), 1 + rng() % 64)); break;
      case 4: s.resize(at); break;
      case 5: {
        std::string payload(rng() % 40, '\0');
        for (char& ch : payload) ch = static_cast<char>(rng());
        s.insert(at, h2_frame(static_cast<uint8_t>(rng() % 12), static_cast<uint8_t>(rng()),
                              static_cast<uint32_t>(rng() % 8), payload));
        break;
      }
    }
  }
}

// Feeds `bytes` in random chunks; handlers finish at random points. Returns
// whether any handler ran (for the loop's own check that mutations reach it).
bool run(const std::string& bytes, std::mt19937_64& rng) {
  bool handled = false;
  const auto mode = static_cast<Harness::Handlers>(rng() % 3);
  Harness h(mode);
  size_t at = 0;
  bool ended = false;
  while (at < bytes.size()) {
    const size_t n = std::min(bytes.size() - at, size_t{1} + rng() % 300);
    handled = !h.jobs().empty() || handled;
    (void)h.feed_raw(std::string_view(bytes).substr(at, n));
    handled = !h.jobs().empty() || h.conn().handlers_in_flight() > 0 || handled;
    at += n;
    EXPECT_LE(h.conn().handlers_in_flight(), kHttp2MaxHandlersInFlight);
    if (ended) {
      EXPECT_TRUE(h.conn().done());
    }
    ended = ended || !h.open();
    // Held handlers finish late, some after their stream is gone.
    if (mode == Harness::Handlers::kHold && !h.jobs().empty() && rng() % 3 == 0) {
      auto job = h.jobs().back();
      h.jobs().pop_back();
      h.conn().finish(job->stream_id, rng() % 2 ? std::optional<Response>(Response::json(200, "{}"))
                                                  : std::nullopt);
    }
  }
  return handled;
}

TEST(Http2Fuzz, MutatedClientSessionsNeverCrash) {
  std::mt19937_64 rng(20261212);
  std::vector<std::string> seeds;
  for (int v = 0; v < 8; ++v) seeds.push_back(client_bytes(v));
  for (const std::string& seed : seeds) {
    std::mt19937_64 r(1);
    run(seed, r);  // unmutated, too
  }
  int reached = 0;
  constexpr int kRounds = 20'000;
  for (int round = 0; round < kRounds; ++round) {
    std::string bytes = seeds[static_cast<size_t>(round) % seeds.size()];
    mutate(bytes, rng);
    SCOPED_TRACE(round);
    reached += run(bytes, rng) ? 1 : 0;
  }
  // Mutations that always killed the connection at once would test little.
  EXPECT_GT(reached, kRounds / 10);
}

TEST(Http2Fuzz, RandomFramesAfterThePrefaceNeverCrash) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20'000; ++round) {
    std::string bytes(kPreface);
    if (round % 2 == 0) bytes += h2_frame(kSettings, 0, 0, "");
    const int frames = 1 + static_cast<int>(rng() % 12);
    for (int f = 0; f < frames; ++f) {
      std::string payload(rng() % 64, '\0');
      for (char& ch : payload) ch = static_cast<char>(rng());
      if (rng() % 4 == 0) payload = hpack_get(rng() % 2 ? "/healthz" : "/v1/jobs/j/cancel");
      bytes += h2_frame(static_cast<uint8_t>(rng() % 11), static_cast<uint8_t>(rng() % 64),
                        static_cast<uint32_t>(rng() % 6), payload);
    }
    if (rng() % 3 == 0) {
      const size_t n = rng() % 256;
      for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng()));
    }
    SCOPED_TRACE(round);
    run(bytes, rng);
  }
}

}  // namespace
}  // namespace mivo::server
