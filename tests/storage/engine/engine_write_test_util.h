// Small helpers shared by the write, delete and read tests of the engine: a
// collection in a scratch directory, seeded vectors, rows, and readers of
// what the files and the text index hold.
#pragma once

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/rng.h"
#include "json/reader.h"
#include "quantizer/code_record.h"
#include "storage/engine/batch_row.h"
#include "storage/engine/engine.h"
#include "storage/engine/write_mode.h"
#include "test_support.h"

namespace mivo::test {

// A small fast-mode collection that never flushes on its own.
inline OpenOptions small_options(const ScratchDir& dir, uint64_t d = 8) {
  OpenOptions o;
  o.storage_uri = dir.path();
  o.local_dir = dir.path();
  o.d = d;
  o.bits = 4;
  o.seed = 7;
  o.fast_mode = true;
  o.wal_flush_threshold = 1'000'000;
  return o;
}

inline std::unique_ptr<Engine> open_engine(const OpenOptions& o) {
  Result<std::unique_ptr<Engine>> r = Engine::open(o);
  if (!r.ok()) {
    ADD_FAILURE() << "open failed: " << r.error().text();
    return nullptr;
  }
  return std::move(r).value();
}

// prefix followed by n in decimal ("r12"). Built by append: g++ 12 warns
// falsely about `"r" + std::to_string(n)` at -O2.
inline std::string numbered(std::string_view prefix, uint64_t n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

// d standard normal values drawn from `seed`.
inline std::vector<float> seeded_vector(uint64_t seed, size_t d) {
  ChaChaRng rng(seed);
  std::vector<float> v(d);
  for (float& x : v) x = static_cast<float>(standard_normal(rng));
  return v;
}

inline BatchRow make_row(std::string id, std::vector<float> v, std::string props_json = "{}",
                         std::optional<std::string> document = std::nullopt) {
  BatchRow r;
  r.id = std::move(id);
  r.vector = std::move(v);
  const JsonValue props = *json::parse(props_json);
  for (const auto& [k, val] : props.items()) r.properties.emplace(k, val);
  r.document = std::move(document);
  return r;
}

// `count` rows "<prefix><i>" for i = first, first + 1, ..., row i holding
// seeded_vector(i + 1, d).
inline std::vector<BatchRow> seeded_rows(size_t count, std::string_view prefix = "r", size_t first = 0,
                                         size_t d = 8) {
  std::vector<BatchRow> rows;
  rows.reserve(count);
  for (size_t i = first; i < first + count; ++i) rows.push_back(make_row(numbered(prefix, i), seeded_vector(i + 1, d)));
  return rows;
}

inline MetadataProperties props(const std::string& json_text) {
  MetadataProperties out;
  const JsonValue v = *json::parse(json_text);
  for (const auto& [k, val] : v.items()) out.emplace(k, val);
  return out;
}

inline std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

inline uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The norm stored in a slot's code record.
inline float stored_norm(const Engine& e, uint32_t slot) {
  return load_f32(e.live_codes.record(slot) + CodeRecordLayout::of(*e.quantizer).norm_offset());
}

// The code record of a slot, deleted byte included.
inline std::vector<uint8_t> code_bytes(const Engine& e, uint32_t slot) {
  const uint8_t* rec = e.live_codes.record(slot);
  return std::vector<uint8_t>(rec, rec + e.code_stride());
}

// The live_vectors.bin record of a slot; empty when the engine keeps no raw
// vectors.
inline std::vector<uint8_t> raw_bytes(const Engine& e, uint32_t slot) {
  if (!e.live_vraw) return {};
  const uint8_t* rec = e.live_vraw->record(slot);
  return std::vector<uint8_t>(rec, rec + e.live_vraw->stride());
}

// What a write of one vector stores, taken from a collection that is never
// killed (opened with `o`, in its own directory): its code record and
// raw-vector record.
class ReferenceWrites {
 public:
  explicit ReferenceWrites(const OpenOptions& o) : e_(open_engine(o)) {}
  std::vector<uint8_t> raw(const std::vector<float>& v) { return write(v) ? raw_bytes(*e_, slot_) : std::vector<uint8_t>(); }
  std::vector<uint8_t> code(const std::vector<float>& v) { return write(v) ? code_bytes(*e_, slot_) : std::vector<uint8_t>(); }

 private:
  bool write(const std::vector<float>& v) {
    if (!e_ || !e_->insert_batch({make_row("ref", v)}, WriteMode::upsert).ok()) {
      ADD_FAILURE() << "the reference write failed";
      return false;
    }
    slot_ = *e_->id_pool.lookup("ref");
    return true;
  }
  std::unique_ptr<Engine> e_;
  uint32_t slot_ = 0;
};

// Every rerank precision, "disabled" (no raw vectors kept) first.
inline constexpr RerankPrecision kAllPrecisions[] = {
    RerankPrecision::disabled, RerankPrecision::int8, RerankPrecision::int4,
    RerankPrecision::residualint4, RerankPrecision::f16, RerankPrecision::f32};

inline OpenOptions with_precision(OpenOptions o, RerankPrecision p) {
  o.rerank = p != RerankPrecision::disabled;
  o.rerank_precision = p;
  return o;
}

// The ids the text index ranks for a query (at most 10).
inline std::vector<std::string> text_hits(const Engine& e, const std::string& query) {
  std::vector<std::string> ids;
  const SlotIdLookup id_of = [&](uint32_t slot) { return e.id_pool.id_of(slot); };
  for (const Bm25Row& row : e.bm25.search(query, 10, std::nullopt, id_of)) ids.push_back(row.id);
  return ids;
}

inline JsonValue as_json(const MetadataProperties& p) {
  JsonValue out = JsonValue::object();
  for (const auto& [k, v] : p) out[k] = v;
  return out;
}

}  // namespace mivo::test
