/*
 * Converts CompactionState to and from pretty JSON. Both directions use kPhaseNames: the writer
 * indexes it by the enum's value, and the reader maps a name back through read_enum, so the table
 * must list names in enum order.
 */
#include "storage/compaction_state.h"

#include "json/reader.h"
#include "json/writer.h"
#include "storage/storage_core_messages.h"

namespace mivo {

namespace {

// The index is prepared = 0 and committed = 1, the order that the static_cast indexing below
// depends on.
constexpr std::string_view kPhaseNames[] = {"prepared", "committed"};

bool read_json(json::Reader& r, CompactionState& s) {
  return r.read_record("CompactionState", [&](json::Fields& f) {
    f.custom("phase", json::Presence::kRequired,
             [&](json::Reader& rr) { return rr.read_enum(kPhaseNames, s.phase); });
    f.required("old_segment_names", s.old_segment_names);
    f.required("new_segment_name", s.new_segment_name);
  });
}

}  // namespace

std::string compaction_state_to_json(const CompactionState& state) {
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  // The enum value indexes kPhaseNames directly, giving "prepared" or "committed".
  w.member("phase", kPhaseNames[static_cast<size_t>(state.phase)]);
  w.member("old_segment_names", state.old_segment_names);
  w.member("new_segment_name", state.new_segment_name);
  w.end_object();
  return w.take();
}

Result<CompactionState> parse_compaction_state(std::string_view text) {
  json::Reader r(text);
  CompactionState state;
  // The record must read and finish() must accept what follows it; either failure is reported with
  // the reader's error text.
  if (!read_json(r, state) || !r.finish())
    return Error(storage_msg::compaction_state_invalid(r.error().text()));
  return state;
}

}  // namespace mivo
