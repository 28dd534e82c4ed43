// Killed writers. A forked child writes and dies, at a crash point of the
// write road or by SIGKILL at a random moment; the parent reopens the
// collection and checks that it opens, that every call the child saw return
// is there, that the call cut short is either whole or absent per id, that
// nothing deleted came back, and that the newest metadata of an id wins with
// its text indexed. Every live id's code and raw-vector record must be, bit
// for bit, what the same write stores in a collection that was never killed,
// in every rerank precision: a replay that rebuilt the rerank vector from the
// code would give only its quantized approximation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/parallel.h"
#include "engine_write_test_util.h"
#include "storage/crash_point.h"

namespace mivo {
namespace {

using test::make_row;
using test::open_engine;
using test::ReferenceWrites;
using test::props;
using test::ScratchDir;
using test::seeded_vector;
using test::small_options;
using test::stored_norm;
using test::text_hits;
using test::widen;

constexpr size_t kD = 8;
constexpr int kCrashExit = 86;

// Runs `body` in a forked child and returns its exit code (-signal when killed).
int run_child(const std::function<void()>& body) {
  (void)stop_pool_workers();  // the child starts a pool of its own
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// In a child: stop at once (as a kill would) when a step fails.
void must(bool ok) {
  if (!ok) ::_exit(3);
}

// What the parent expects of one id after reopening.
struct Expect {
  bool live = true;
  std::string props = "{}";
  std::optional<std::string> doc;
  uint64_t vector_seed = 0;  // the id's vector is seeded_vector(vector_seed, kD)
};

void check_id(const Engine& e, const std::string& id, const Expect& want, ReferenceWrites& ref) {
  SCOPED_TRACE("id " + id);
  const std::optional<VectorRecord> got = e.get(id);
  ASSERT_EQ(got.has_value(), want.live);
  if (!want.live) return;
  const uint32_t slot = *e.id_pool.lookup(id);
  const std::vector<float> v = seeded_vector(want.vector_seed, kD);
  EXPECT_EQ(test::code_bytes(e, slot), ref.code(v));
  EXPECT_EQ(test::raw_bytes(e, slot), ref.raw(v));
  EXPECT_EQ(test::as_json(got->properties), *json::parse(want.props));
  EXPECT_EQ(got->document, want.doc);
  if (want.doc && !want.doc->empty()) {
    const std::string first_word = want.doc->substr(0, want.doc->find(' '));
    const std::vector<std::string> hits = text_hits(e, first_word);
    EXPECT_NE(std::find(hits.begin(), hits.end(), id), hits.end()) << "text '" << first_word << "' not indexed";
  }
}

// Ten base vectors b0..b9, each with {"i": i} and the document "base<i> words".
void write_base(Engine& e) {
  std::vector<BatchRow> rows;
  for (int i = 0; i < 10; ++i) {
    rows.push_back(make_row(test::numbered("b", i), seeded_vector(100 + i, kD),
                            R"({"i":)" + std::to_string(i) + "}", test::numbered("base", i) + " words"));
  }
  must(e.insert_batch(std::move(rows), WriteMode::insert).ok());
}

Expect base(int i) {
  return {true, R"({"i":)" + std::to_string(i) + "}", test::numbered("base", i) + " words", uint64_t(100 + i)};
}

TEST(EngineWriteKill, EveryStepOfTheWriteRoadRecovers) {
  struct Case {
    const char* point;
    std::function<void(Engine&)> op;
    // Expectations that differ from the base after the reopen.
    std::map<std::string, Expect> changed;
  } cases[] = {
      {"insert_batch.after_log",
       [](Engine& e) {
         std::vector<BatchRow> rows;
         for (int i = 0; i < 5; ++i) {
           rows.push_back(make_row(test::numbered("n", i), seeded_vector(i, kD), R"({"n":1})", "novel text"));
         }
         (void)e.insert_batch(std::move(rows), WriteMode::insert);
       },
       {{"n0", {true, R"({"n":1})", "novel text", 0}}, {"n4", {true, R"({"n":1})", "novel text", 4}}}},
      {"insert_batch.after_store",
       [](Engine& e) {
         (void)e.insert_batch({make_row("b2", seeded_vector(7, kD), R"({"up":true})", "upserted doc")},
                              WriteMode::upsert);
       },
       {{"b2", {true, R"({"up":true})", "upserted doc", 7}}}},
      {"insert_batch.after_log",
       [](Engine& e) {
         (void)e.insert_batch({make_row("b1", seeded_vector(9, kD), R"({"u":1})", "updated doc")}, WriteMode::update);
       },
       {{"b1", {true, R"({"u":1})", "updated doc", 9}}}},
      {"write_vector.after_log",
       [](Engine& e) { (void)e.write_vector("b4", widen(seeded_vector(8, kD)), {}, std::nullopt); },
       {{"b4", {true, "{}", std::nullopt, 8}}}},
      {"update_metadata.after_log",
       [](Engine& e) { (void)e.update_metadata("b3", props(R"({"v":2})"), std::string("fresh words")); },
       {{"b3", {true, R"({"v":2})", "fresh words", 103}}}},
      {"update_metadata.after_apply",
       [](Engine& e) { (void)e.update_metadata("b3", props(R"({"v":2})"), std::string("fresh words")); },
       {{"b3", {true, R"({"v":2})", "fresh words", 103}}}},
      {"delete.after_log", [](Engine& e) { (void)e.delete_id("b5"); }, {{"b5", {false, "{}", std::nullopt}}}},
      {"delete_batch.after_log",  // dies after the first id's entry
       [](Engine& e) { (void)e.delete_batch({"b6", "b7"}); },
       {{"b6", {false, "{}", std::nullopt}}}},
  };
  for (const RerankPrecision precision : test::kAllPrecisions) {
  ScratchDir ref_dir;
  ReferenceWrites ref(test::with_precision(small_options(ref_dir, kD), precision));
  for (const Case& c : cases) {
    for (const bool flushed : {false, true}) {
      SCOPED_TRACE(std::string(c.point) + (flushed ? ", base flushed" : ", base only logged") + ", rerank " +
                   std::string(rerank_precision_name(precision)));
      ScratchDir dir;
      const OpenOptions od = test::with_precision(small_options(dir, kD), precision);
      const int code = run_child([&] {
        auto e = open_engine(od);
        must(e != nullptr);
        write_base(*e);
        if (flushed) must(e->flush().ok());
        arm_crash_point(c.point, kCrashExit);
        c.op(*e);
      });
      ASSERT_EQ(code, kCrashExit) << "the child never reached the crash point";
      auto e = open_engine(od);
      ASSERT_TRUE(e);
      for (int i = 0; i < 10; ++i) {
        const std::string id = test::numbered("b", i);
        const auto it = c.changed.find(id);
        check_id(*e, id, it != c.changed.end() ? it->second : base(i), ref);
      }
      for (const auto& [id, want] : c.changed) check_id(*e, id, want, ref);
      // The five new ids of the first case, and nothing else new.
      EXPECT_EQ(e->count(nullptr), c.changed.count("n0") ? 15u : 10u - (c.changed.count("b5") + c.changed.count("b6")));
      // The text of replaced metadata is gone.
      if (c.changed.count("b3")) {
        EXPECT_TRUE(text_hits(*e, "base3").empty());
      }
      if (c.changed.count("b2")) {
        EXPECT_TRUE(text_hits(*e, "base2").empty());
      }
    }
  }
  }
}

TEST(EngineWriteKill, AKillBeforeTheFirstWriteIsLoggedLeavesACollectionThatOpens) {
  // The first write of a new collection reserves space for its slots before
  // it is logged. Killed there, the collection has no live_ids.bin and an
  // empty log: any whole record in live_codes.bin would make open refuse it
  // as a lost id list, so reserving must not have added records.
  for (const RerankPrecision precision : {RerankPrecision::disabled, RerankPrecision::f32}) {
    SCOPED_TRACE(std::string("rerank ") + std::string(rerank_precision_name(precision)));
    ScratchDir dir;
    const OpenOptions o = test::with_precision(small_options(dir, kD), precision);
    const int code = run_child([&] {
      auto e = open_engine(o);
      must(e != nullptr);
      arm_crash_point("insert_batch.before_log", kCrashExit);
      (void)e->insert_batch(test::seeded_rows(5, "r", 0, kD), WriteMode::insert);
    });
    ASSERT_EQ(code, kCrashExit);
    auto e = open_engine(o);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->count(nullptr), 0u);
    ASSERT_TRUE(e->insert_batch(test::seeded_rows(5, "r", 0, kD), WriteMode::insert).ok());
    EXPECT_EQ(e->count(nullptr), 5u);
  }
}

TEST(EngineWriteKill, TheNewestMetadataOfAnIdWinsAfterAKill) {
  struct Step {
    enum Kind { insert, upsert, update, flush, del } kind;
    std::string props = "{}";
    std::optional<std::string> doc;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Expect want;
    std::vector<std::string> gone_words;
  } cases[] = {
      {"update after an unflushed insert",
       {{Step::insert, R"({"v":1})", "apple"}, {Step::update, R"({"v":2})", "banana"}},
       {true, R"({"v":2})", "banana"},
       {"apple"}},
      {"update after a flushed insert",
       {{Step::insert, R"({"v":1})", "apple"},
        {Step::flush, "{}", std::nullopt},
        {Step::update, R"({"v":2})", "banana"}},
       {true, R"({"v":2})", "banana"},
       {"apple"}},
      {"upsert after an update",
       {{Step::insert, R"({"v":1})", "apple"}, {Step::update, R"({"v":2})", "banana"},
        {Step::upsert, R"({"v":3})", "cherry"}},
       {true, R"({"v":3})", "cherry"},
       {"apple", "banana"}},
      {"two updates around a flush",
       {{Step::insert, R"({"v":1})", "apple"},
        {Step::update, R"({"v":2})", "banana"},
        {Step::flush, "{}", std::nullopt},
        {Step::update, R"({"v":4})", "damson"}},
       {true, R"({"v":4})", "damson"},
       {"apple", "banana"}},
      {"update to an empty document",
       {{Step::insert, R"({"v":1})", "apple"}, {Step::update, "{}", std::string()}},
       {true, R"({"v":1})", std::string()},
       {"apple"}},
      {"update then delete",
       {{Step::insert, R"({"v":1})", "apple"},
        {Step::update, R"({"v":2})", "banana"},
        {Step::del, "{}", std::nullopt}},
       {false, "{}", std::nullopt},
       {"apple", "banana"}},
  };
  // Fast mode logs codes without sign bytes; normal mode with them. Raw
  // vectors are kept in f32 in one and residualint4 (a residual against the
  // code) in the other.
  for (const bool fast : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fast ? ", fast mode" : ", normal mode"));
      ScratchDir dir;
      OpenOptions o = test::with_precision(small_options(dir, kD),
                                           fast ? RerankPrecision::f32 : RerankPrecision::residualint4);
      o.fast_mode = fast;
      const int code = run_child([&] {
        auto e = open_engine(o);
        must(e != nullptr);
        must(e->insert_batch({make_row("other", seeded_vector(1, kD), R"({"o":1})", "outsider words")},
                             WriteMode::insert)
                 .ok());
        for (const Step& s : c.steps) {
          switch (s.kind) {
            case Step::insert:
            case Step::upsert:
              must(e->insert_batch({make_row("a", seeded_vector(2, kD), s.props, s.doc)},
                                   s.kind == Step::insert ? WriteMode::insert : WriteMode::upsert)
                       .ok());
              break;
            case Step::update: must(e->update_metadata("a", props(s.props), s.doc).ok()); break;
            case Step::flush: must(e->flush().ok()); break;
            case Step::del: must(*e->delete_id("a")); break;
          }
        }
        ::_exit(kCrashExit);  // killed: no close, no flush
      });
      ASSERT_EQ(code, kCrashExit);
      for (int reopen = 0; reopen < 2; ++reopen) {
        SCOPED_TRACE(reopen == 0 ? "first open" : "after close and open");
        auto e = open_engine(o);
        ASSERT_TRUE(e);
        // The metadata entries replayed the code and raw vector they carry:
        // the ones written.
        ScratchDir ref_dir;
        OpenOptions ro = o;
        ro.storage_uri = ro.local_dir = ref_dir.path();
        ReferenceWrites ref(ro);
        Expect want = c.want;
        want.vector_seed = 2;
        check_id(*e, "a", want, ref);
        check_id(*e, "other", {true, R"({"o":1})", "outsider words", 1}, ref);
        for (const std::string& w : c.gone_words) EXPECT_TRUE(text_hits(*e, w).empty()) << w;
        ASSERT_TRUE(e->close().ok());
      }
    }
  }
}

// ---- random kills ----------------------------------------------------------------

// One operation of the random workload, chosen ahead so the parent can model it.
struct Op {
  enum Kind { upsert_batch, write_one, update, delete_one, delete_many, flush } kind;
  std::vector<std::string> ids;
  int tag = 0;  // the op's number: metadata {"t": tag}, document "tok<tag> ..."
};

struct State {
  bool live = false;
  int vector_seed = 0;
  int tag = -1;  // -1: no metadata
};

using Model = std::map<std::string, State>;

std::vector<Op> make_ops(uint64_t seed, int count) {
  ChaChaRng rng(seed);
  std::vector<Op> ops;
  Model m;
  auto pick = [&] { return test::numbered("k", rng.next_below(40)); };
  for (int t = 0; t < count; ++t) {
    Op op;
    op.tag = t;
    const uint64_t r = rng.next_below(100);
    if (r < 35) {
      op.kind = Op::upsert_batch;
      const uint64_t n = 1 + rng.next_below(12);
      for (uint64_t i = 0; i < n; ++i) op.ids.push_back(pick());
    } else if (r < 50) {
      op.kind = Op::write_one;
      op.ids.push_back(pick());
    } else if (r < 75) {
      op.kind = Op::update;
      op.ids.push_back(pick());
    } else if (r < 85) {
      op.kind = Op::delete_one;
      op.ids.push_back(pick());
    } else if (r < 95) {
      op.kind = Op::delete_many;
      const uint64_t n = 1 + rng.next_below(4);
      for (uint64_t i = 0; i < n; ++i) op.ids.push_back(pick());
    } else {
      op.kind = Op::flush;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

std::string tag_props(int tag) { return R"({"t":)" + std::to_string(tag) + "}"; }
std::string tag_doc(int tag) { return test::numbered("tok", tag) + " shared"; }

// Rows of an upsert batch: the i-th row of op t gets vector seed t*100+i, and
// every third row carries no metadata.
bool row_bare(int tag, size_t i) { return (tag + i) % 3 == 0; }

void apply(Model& m, const Op& op) {
  switch (op.kind) {
    case Op::upsert_batch:
      for (size_t i = 0; i < op.ids.size(); ++i) {
        m[op.ids[i]] = {true, op.tag * 100 + int(i), row_bare(op.tag, i) ? -1 : op.tag};
      }
      break;
    case Op::write_one: m[op.ids[0]] = {true, op.tag * 100, op.tag}; break;
    case Op::update:
      if (m[op.ids[0]].live) m[op.ids[0]].tag = op.tag;
      break;
    case Op::delete_one:
    case Op::delete_many:
      for (const std::string& id : op.ids) m[id].live = false;
      break;
    case Op::flush: break;
  }
}

void run(Engine& e, const Op& op) {
  switch (op.kind) {
    case Op::upsert_batch: {
      std::vector<BatchRow> rows;
      for (size_t i = 0; i < op.ids.size(); ++i) {
        const bool bare = row_bare(op.tag, i);
        rows.push_back(make_row(op.ids[i], seeded_vector(op.tag * 100 + i, kD), bare ? "{}" : tag_props(op.tag),
                                bare ? std::nullopt : std::optional<std::string>(tag_doc(op.tag))));
      }
      must(e.insert_batch(std::move(rows), WriteMode::upsert).ok());
      break;
    }
    case Op::write_one:
      must(e.write_vector(op.ids[0], widen(seeded_vector(op.tag * 100, kD)), props(tag_props(op.tag)),
                          tag_doc(op.tag))
               .ok());
      break;
    case Op::update:
      if (e.get(op.ids[0])) must(e.update_metadata(op.ids[0], props(tag_props(op.tag)), tag_doc(op.tag)).ok());
      break;
    case Op::delete_one: must(e.delete_id(op.ids[0]).ok()); break;
    case Op::delete_many: must(e.delete_batch(op.ids).ok()); break;
    case Op::flush: must(e.flush().ok()); break;
  }
}

bool matches(const Engine& e, const std::string& id, const State& s, ReferenceWrites& ref) {
  const std::optional<VectorRecord> got = e.get(id);
  if (got.has_value() != s.live) return false;
  if (!s.live) return true;
  const std::vector<float> v = seeded_vector(s.vector_seed, kD);
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  const uint32_t slot = *e.id_pool.lookup(id);
  if (stored_norm(e, slot) != std::sqrt(sum)) return false;
  if (test::code_bytes(e, slot) != ref.code(v) || test::raw_bytes(e, slot) != ref.raw(v)) return false;
  if (s.tag < 0) return got->properties.empty() && !got->document;
  if (test::as_json(got->properties) != *json::parse(tag_props(s.tag))) return false;
  if (got->document != tag_doc(s.tag)) return false;
  const std::vector<std::string> hits = text_hits(e, test::numbered("tok", s.tag));
  return std::find(hits.begin(), hits.end(), id) != hits.end();
}

TEST(EngineWriteKill, RandomKillsLoseNothingThatReturned) {
  constexpr int kOps = 300;
  constexpr int kRounds = 12;  // each rerank precision twice
  ChaChaRng delays(2024);
  for (int round = 0; round < kRounds; ++round) {
    const RerankPrecision precision = test::kAllPrecisions[round % std::size(test::kAllPrecisions)];
    SCOPED_TRACE("round " + std::to_string(round) + ", rerank " + std::string(rerank_precision_name(precision)));
    const std::vector<Op> ops = make_ops(round + 1, kOps);
    ScratchDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    (void)stop_pool_workers();  // the child starts a pool of its own
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      OpenOptions o = test::with_precision(small_options(dir, kD), precision);
      o.wal_flush_threshold = 40;  // flushes (and compactions) happen along the way
      auto e = open_engine(o);
      must(e != nullptr);
      for (int t = 0; t < kOps; ++t) {
        run(*e, ops[t]);
        const int32_t done = t + 1;
        must(::write(fds[1], &done, sizeof done) == sizeof done);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(8 + delays.next_below(70)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int32_t acked = 0;
    for (int32_t v; ::read(fds[0], &v, sizeof v) == sizeof v;) acked = v;
    ::close(fds[0]);

    Model before;
    for (int t = 0; t < acked; ++t) apply(before, ops[t]);
    Model after = before;
    if (acked < kOps) apply(after, ops[acked]);

    OpenOptions o = test::with_precision(small_options(dir, kD), precision);
    auto e = open_engine(o);
    ASSERT_TRUE(e) << "after " << acked << " acknowledged operations";
    ScratchDir ref_dir;
    ReferenceWrites ref(test::with_precision(small_options(ref_dir, kD), precision));
    for (int k = 0; k < 40; ++k) {
      const std::string id = test::numbered("k", k);
      const bool ok = matches(*e, id, before[id], ref) || matches(*e, id, after[id], ref);
      EXPECT_TRUE(ok) << id << " after " << acked << " acknowledged operations";
    }
  }
}

}  // namespace
}  // namespace mivo
