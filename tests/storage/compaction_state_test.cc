// compaction_state.json: the exact pretty text, and which texts count as
// unreadable (each of them makes recovery drop the state file).
#include "storage/compaction_state.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

// The writer's output is pinned byte for byte: two-space indentation, the fields in the order
// phase, old_segment_names, new_segment_name, one name per line, and no newline after the closing
// brace.
TEST(CompactionState, ExactText) {
  CompactionState s{CompactionPhase::prepared, {"seg-00000000.bin", "seg-00000001.bin"},
                    "seg-00000002.bin"};
  EXPECT_EQ(compaction_state_to_json(s),
            "{\n"
            "  \"phase\": \"prepared\",\n"
            "  \"old_segment_names\": [\n"
            "    \"seg-00000000.bin\",\n"
            "    \"seg-00000001.bin\"\n"
            "  ],\n"
            "  \"new_segment_name\": \"seg-00000002.bin\"\n"
            "}");
  // A committed state with no old names prints the list as `[]` on the key's own line rather than
  // as an opened block.
  CompactionState empty{CompactionPhase::committed, {}, "seg-00000000.bin"};
  EXPECT_EQ(compaction_state_to_json(empty),
            "{\n"
            "  \"phase\": \"committed\",\n"
            "  \"old_segment_names\": [],\n"
            "  \"new_segment_name\": \"seg-00000000.bin\"\n"
            "}");
  // Parsing each exact text must give back an equal state, so the writer and the parser agree on
  // both the block form and the empty-list form.
  for (const CompactionState& st : {s, empty}) {
    auto back = parse_compaction_state(compaction_state_to_json(st));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, st);
  }
}

TEST(CompactionState, WhatCountsAsUnreadable) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // The parser ignores key order, white space after the object and unknown keys. It refuses text
  // after the object, a missing or repeated field, a list given as a string, and a phase other
  // than prepared or committed.
  const Case cases[] = {
      {"compact, keys in another order, white space after",
       R"({"new_segment_name":"b","phase":"committed","old_segment_names":["a"]}  )", true},
      {"unknown key is skipped",
       R"({"phase":"prepared","old_segment_names":[],"new_segment_name":"b","x":1})", true},
      {"not JSON", "seg-1", false},
      {"empty", "", false},
      {"cut", R"({"phase":"prepared","old_segment_names":[)", false},
      {"text after the object", R"({"phase":"prepared","old_segment_names":[],"new_segment_name":"b"}x)",
       false},
      {"missing field", R"({"phase":"prepared","old_segment_names":[]})", false},
      {"duplicated field",
       R"({"phase":"prepared","phase":"prepared","old_segment_names":[],"new_segment_name":"b"})",
       false},
      {"wrong type", R"({"phase":"prepared","old_segment_names":"a","new_segment_name":"b"})", false},
      {"other phase", R"({"phase":"done","old_segment_names":[],"new_segment_name":"b"})", false},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_compaction_state(c.text).ok(), c.ok);
  }
}

}  // namespace
}  // namespace mivo
