// compaction_state.json: how far a segment compaction got, so that the next
// open can finish or undo one that was interrupted. Kept only in the storage
// backend, as pretty JSON (two-space indentation, no final newline) with the
// keys phase, old_segment_names, new_segment_name in that order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mivo {

inline constexpr std::string_view kCompactionStateKey = "compaction_state.json";

enum class CompactionPhase {
  prepared,   // the new segment may or may not be stored yet
  committed,  // the new segment is stored and the old ones are deleted
};

struct CompactionState {
  CompactionPhase phase = CompactionPhase::prepared;
  std::vector<std::string> old_segment_names;  // every segment replaced, in list order
  std::string new_segment_name;

  bool operator==(const CompactionState&) const = default;
};

std::string compaction_state_to_json(const CompactionState& state);

// Fails when the text is not JSON, has anything but white space after the
// object, lacks a field, repeats one, has one of the wrong type, or names
// another phase.
Result<CompactionState> parse_compaction_state(std::string_view text);

}  // namespace mivo
