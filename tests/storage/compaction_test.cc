// Segment compaction and its recovery: the thresholds, the new segment's
// content and number, the recovery of each state a crash can leave, and a
// failure injected at every backend step of a compaction, after which
// recovery must leave either all the old segments or exactly the new one.
#include "storage/compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "storage/compaction_state.h"
#include "storage/core_test_util.h"
#include "storage/id_pool.h"
#include "storage/segment_manager.h"

namespace mivo {
namespace {

using testing_util::FaultyBackend;
using testing_util::ScratchDir;

// Lists every key with the empty prefix. On a list failure it records a failed expectation and
// returns an empty set, so the caller's comparison fails instead of dereferencing an error.
std::set<std::string> keys_of(StorageBackend& b) {
  auto r = b.list("");
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::set<std::string>(r->begin(), r->end()) : std::set<std::string>();
}

// Keeps the manager's order, so comparisons against a vector check the order of the segments as
// well as their names.
std::vector<std::string> names_of(const SegmentManager& m) {
  std::vector<std::string> out;
  for (const auto& s : m.segments()) out.push_back(s.name);
  return out;
}

// A manager over `count` flushed segments seg-00000000.bin ...
SegmentManager with_segments(const std::shared_ptr<StorageBackend>& backend, int count) {
  // Each `next_name` is taken after the previous `add`, so the names run seg-00000000.bin upward.
  // Segment i holds the one record "id<i>", flagged true when i is a multiple of 3.
  auto m = SegmentManager::open(backend);
  EXPECT_TRUE(m.ok());
  for (int i = 0; i < count; ++i) {
    auto info = write_segment(*backend, m->next_name(), {{"id" + std::to_string(i), i % 3 == 0}});
    EXPECT_TRUE(info.ok());
    m->add(*info);
  }
  // Moves the manager out of the Result; the tests then own it by value.
  return std::move(m).value();
}

// Dead ids are inserted before the live ones and then removed, so the pool carries removed entries
// that a compaction must leave out.
IdPool pool_of(std::initializer_list<const char*> live, std::initializer_list<const char*> dead) {
  IdPool pool;
  for (const char* id : dead) EXPECT_TRUE(pool.get_or_insert(id).ok());
  for (const char* id : live) EXPECT_TRUE(pool.get_or_insert(id).ok());
  for (const char* id : dead) pool.remove(id);
  return pool;
}

// With 9 segments nothing changes. With 10 or 12, every file becomes one segment numbered `count`,
// holding 4 records for the 4 live ids, and the next name moves to `count + 1`.
TEST(Compaction, RunsFromTenSegments) {
  const IdPool pool = pool_of({"b", "c", "a", "B"}, {"z"});
  for (int count : {9, 10, 12}) {
    SCOPED_TRACE(count);
    ScratchDir dir;
    auto backend = std::make_shared<LocalStorageBackend>(dir.path());
    SegmentManager m = with_segments(backend, count);
    const auto before = keys_of(*backend);
    ASSERT_TRUE(compact_segments(m, pool).ok());
    if (count < 10) {
      EXPECT_EQ(keys_of(*backend), before);
      EXPECT_EQ(m.segments().size(), size_t(count));
      continue;
    }
    const std::string new_name = segment_name(count);
    EXPECT_EQ(keys_of(*backend), std::set<std::string>{new_name});
    EXPECT_EQ(m.segments(), (std::vector<SegmentInfo>{{new_name, 4, true}}));
    EXPECT_EQ(m.next_name(), segment_name(count + 1));
    auto bytes = backend->get(new_name);
    ASSERT_TRUE(bytes.ok());
    auto records = decode_segment(*bytes, new_name);
    ASSERT_TRUE(records.ok());
    // The new segment's records come from the pool's live ids, not from the old segments' "id<i>"
    // records, and are sorted by byte: "B" comes before lowercase "a". Each is written with false,
    // and the dead "z" is absent.
    EXPECT_EQ(*records, (std::vector<SegmentRecord>{{"B", false}, {"a", false}, {"b", false},
                                                    {"c", false}}));
  }
}

// Even with no live ids, compaction still writes seg-00000010.bin, a segment with zero records,
// and the size is checked against that encoding.
TEST(Compaction, NoLiveIdsGivesAnEmptySegment) {
  ScratchDir dir;
  auto backend = std::make_shared<LocalStorageBackend>(dir.path());
  SegmentManager m = with_segments(backend, 10);
  ASSERT_TRUE(compact_segments(m, pool_of({}, {"gone"})).ok());
  auto bytes = backend->get("seg-00000010.bin");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 12u);
}

std::string state_text(CompactionPhase phase, std::vector<std::string> old, std::string fresh) {
  return compaction_state_to_json(CompactionState{phase, std::move(old), std::move(fresh)});
}

TEST(Compaction, RecoveryTable) {
  const std::vector<std::string> old = {"seg-00000000.bin", "seg-00000001.bin", "seg-00000002.bin"};
  const std::string fresh = "seg-00000003.bin";
  // `flipped` changes one bit inside the encoded segment. `overcounted` rewrites the first byte to
  // 9, so the segment claims more records than the two it holds. Recovery must treat both as
  // unusable.
  const std::string good = encode_segment({{"a", false}, {"b", false}});
  std::string flipped = good;
  flipped[20] ^= 0x10;
  std::string overcounted = good;
  overcounted[0] = 9;

  struct Case {
    const char* name;
    std::vector<std::string> olds_present;
    std::string fresh_bytes;  // empty: no new segment
    std::string state;        // empty: no state file
    bool tmp_left;
    std::vector<std::string> listed_after;
  };
  const std::string prepared = state_text(CompactionPhase::prepared, old, fresh);
  // In summary: an unreadable state leaves whatever segments exist. A prepared state with a whole
  // new segment keeps only the new one, and with a missing or damaged new segment keeps the olds.
  // A committed state keeps only the new one. With no state, only a .tmp file is removed.
  const Case cases[] = {
      {"state is not JSON", old, "", "{not json", false, old},
      {"state cut short", old, good, prepared.substr(0, 40), false,
       {"seg-00000000.bin", "seg-00000001.bin", "seg-00000002.bin", fresh}},
      {"prepared, no new segment, a .tmp left", old, "", prepared, true, old},
      {"prepared, new segment whole, two old left", {old[0], old[2]}, good, prepared, false,
       {fresh}},
      {"prepared, new segment whole, all old left", old, good, prepared, false, {fresh}},
      {"prepared, new segment with a flipped byte", old, flipped, prepared, false, old},
      {"prepared, new segment counts more than it holds", old, overcounted, prepared, false, old},
      {"committed", {}, good, state_text(CompactionPhase::committed, old, fresh), false, {fresh}},
      {"no state, a .tmp left", old, "", "", true, old},
      {"no state, new segment and no old", {}, good, "", false, {fresh}},
      // Recovery deletes only segment files, whatever the state file names.
      {"prepared, state names a file that is not a segment", old, good,
       state_text(CompactionPhase::prepared, {old[0], "manifest.json"}, fresh), false,
       {old[1], old[2], fresh}},
      {"prepared, new segment named like another file", old, "",
       state_text(CompactionPhase::prepared, old, "manifest.json"), false, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto backend = std::make_shared<LocalStorageBackend>(dir.path());
    // Old segments are written empty, because recovery decides by the state and the new segment,
    // not by their contents.
    for (const auto& name : c.olds_present) ASSERT_TRUE(write_segment(*backend, name, {}).ok());
    if (!c.fresh_bytes.empty()) {
      ASSERT_TRUE(backend->put(fresh, c.fresh_bytes).ok());
    }
    if (!c.state.empty()) {
      ASSERT_TRUE(backend->put("compaction_state.json", c.state).ok());
    }
    if (c.tmp_left) {
      // The .tmp holds a valid segment, so it is removed for being a .tmp and not for being
      // unreadable.
      ASSERT_TRUE(backend->put("seg-00000005.bin.tmp", good).ok());
    }
    // manifest.json is present in every case and expected in every result, which checks that
    // recovery deletes only segment files.
    ASSERT_TRUE(backend->put("manifest.json", "{}").ok());

    // Recovery runs before the manager opens, as at engine start. Comparing both the manager's
    // list and the raw keys catches leftover files the manager would not list.
    ASSERT_TRUE(recover_compaction(*backend).ok());
    auto m = SegmentManager::open(backend);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(names_of(*m), c.listed_after);
    std::set<std::string> want(c.listed_after.begin(), c.listed_after.end());
    want.insert("manifest.json");
    EXPECT_EQ(keys_of(*backend), want);
  }
}

// Fails one backend step of a compaction of 10 segments, then reopens the
// way the engine does: recovery, then the segment list.
TEST(Compaction, FailureAtEveryStepIsSettledByRecovery) {
  struct Step {
    const char* op;
    const char* key;
  };
  // The steps follow the order compaction performs them. `#2` marks the second put of the state
  // file, the committed one, apart from the first, the prepared one. Only the first and last old
  // removals are tried.
  const Step steps[] = {
      {"put", "compaction_state.json"},  // prepared
      {"put", "seg-00000010.bin.tmp"},
      {"rename", "seg-00000010.bin.tmp"},
      {"remove", "seg-00000000.bin"},
      {"remove", "seg-00000009.bin"},
      {"put", "compaction_state.json#2"},  // committed
      {"remove", "compaction_state.json"},
  };
  const IdPool pool = pool_of({"a", "b"}, {});
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.op) + " " + step.key);
    ScratchDir dir;
    auto backend = std::make_shared<FaultyBackend>(dir.path());
    SegmentManager m = with_segments(backend, 10);
    const std::vector<std::string> old = names_of(m);
    int state_puts = 0;
    // The counter rises on every state put, failing or not, so the second put is tagged even
    // though the first did not fail.
    backend->fail = [&](std::string_view op, const std::string& key) {
      if (op == "put" && key == "compaction_state.json") ++state_puts;
      std::string k = key;
      if (op == "put" && key == "compaction_state.json" && state_puts == 2) k += "#2";
      return op == step.op && k == step.key;
    };
    Status s = compact_segments(m, pool);
    ASSERT_FALSE(s.ok());
    // The injected I/O error must come back to the caller as EIO rather than being swallowed.
    EXPECT_EQ(s.error().os_errno(), EIO);
    // The in-memory list moves to the new segment only once the committed state is written. Only a
    // failure deleting the state file comes after that switch.
    const bool list_updated = std::string(step.op) == "remove" &&
                              std::string(step.key) == "compaction_state.json";
    EXPECT_EQ(names_of(m), list_updated ? std::vector<std::string>{"seg-00000010.bin"} : old);

    // The fault hook is cleared, so recovery and reopening see a working backend.
    backend->fail = nullptr;
    ASSERT_TRUE(recover_compaction(*backend).ok());
    auto reopened = SegmentManager::open(backend);
    ASSERT_TRUE(reopened.ok());
    const auto names = names_of(*reopened);
    // After any failure, recovery leaves either all ten old segments or only the new one, never a
    // mix.
    EXPECT_TRUE(names == old || names == std::vector<std::string>{"seg-00000010.bin"})
        << "listed: " << names.size();
    EXPECT_FALSE(backend->exists("compaction_state.json"));
    EXPECT_FALSE(backend->exists("seg-00000010.bin.tmp"));
  }
}

// Recovery returns an error only when listing the "seg-" keys, deleting a .tmp or deleting the
// state file fails. Failures reading the state, reading the new segment or removing an old segment
// are absorbed.
TEST(Compaction, RecoveryReportsOnlyListTmpAndStateDeletion) {
  const std::string prepared =
      state_text(CompactionPhase::prepared, {"seg-00000000.bin"}, "seg-00000001.bin");
  struct Case {
    const char* name;
    const char* op;
    const char* key;
    bool fails;
  };
  const Case cases[] = {
      {"list", "list", "seg-", true},
      {"deleting a .tmp", "remove", "seg-00000007.bin.tmp", true},
      {"deleting the state file", "remove", "compaction_state.json", true},
      {"reading the state file", "get", "compaction_state.json", false},
      {"reading the new segment", "get", "seg-00000001.bin", false},
      {"deleting an old segment", "remove", "seg-00000000.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto backend = std::make_shared<FaultyBackend>(dir.path());
    // The prepared state names seg-00000000.bin as old and seg-00000001.bin as new, and both exist
    // as empty segments, so each listed step is reached.
    ASSERT_TRUE(write_segment(*backend, "seg-00000000.bin", {}).ok());
    ASSERT_TRUE(write_segment(*backend, "seg-00000001.bin", {}).ok());
    ASSERT_TRUE(backend->put("seg-00000007.bin.tmp", "x").ok());
    ASSERT_TRUE(backend->put("compaction_state.json", prepared).ok());
    backend->fail = [&](std::string_view op, const std::string& key) {
      return op == c.op && key == c.key;
    };
    Status s = recover_compaction(*backend);
    EXPECT_EQ(s.ok(), !c.fails);
  }
}

}  // namespace
}  // namespace mivo
