/*
 * Writes the answers of the vector routes with json::Writer. Shared templates write the ids,
 * metadatas and documents members for both SearchHit and VectorRecord, and the metadata_of
 * overloads pick the metadata member of each. QueryAnswerWriter builds its answer piece by piece:
 * the constructor opens the results array, and each add_result appends one complete object, with a
 * comma before every object except the first. take() then closes the array and hands over the
 * buffer.
 */
#include "vectors/vector_answers.h"

#include "json/writer.h"

namespace mivo::server {

namespace {

// The three members both reading answers share. `Item` is a SearchHit or a
// VectorRecord: each has an id, a metadata object and an optional document.
const MetadataProperties& metadata_of(const SearchHit& h) { return h.metadata; }
const MetadataProperties& metadata_of(const VectorRecord& r) { return r.properties; }

template <class Item>
void write_ids_field(json::Writer& w, std::span<const Item> items, bool included) {
  w.key("ids");
  // Returning write_null() still leaves the key written, so a member that is not included appears
  // as null instead of being left out.
  if (!included) return w.write_null();
  w.begin_array();
  for (const Item& it : items) w.write_string(it.id);
  w.end_array();
}

void write_metadata_object(json::Writer& w, const MetadataProperties& properties) {
  w.begin_object();
  for (const auto& [name, value] : properties) {
    w.key(name);
    w.write_value(value);
  }
  w.end_object();
}

template <class Item>
void write_metadatas_field(json::Writer& w, std::span<const Item> items, bool included) {
  w.key("metadatas");
  if (!included) return w.write_null();
  w.begin_array();
  for (const Item& it : items) write_metadata_object(w, metadata_of(it));
  w.end_array();
}

template <class Item>
void write_documents_field(json::Writer& w, std::span<const Item> items, bool included) {
  w.key("documents");
  if (!included) return w.write_null();
  w.begin_array();
  for (const Item& it : items) w.write(it.document);
  w.end_array();
}

}  // namespace

QueryAnswerWriter::QueryAnswerWriter(IncludeSet include, bool negate_scores)
    : include_(include), negate_scores_(negate_scores) {
  out_ = "{\"results\":[";
}

void QueryAnswerWriter::add_result(std::span<const SearchHit> hits) {
  // The separator goes before each object, so n results get n-1 commas and the array never has a
  // trailing comma.
  if (!first_) out_.push_back(',');
  first_ = false;
  // Each result uses a fresh writer whose text is appended, because out_ already holds the opening
  // "{\"results\":[" that no writer produced.
  json::Writer w;
  w.begin_object();
  write_ids_field(w, hits, include_.ids);
  w.key("scores");
  if (include_.scores) {
    w.begin_array();
    // For example, with negate_scores_ set, an engine score of -2.5 is written as 2.5.
    for (const SearchHit& h : hits) w.write_f64(negate_scores_ ? -h.score : h.score);  // null when not finite
    w.end_array();
  } else {
    w.write_null();
  }
  write_metadatas_field(w, hits, include_.metadatas);
  write_documents_field(w, hits, include_.documents);
  w.end_object();
  out_ += w.text();
}

std::string QueryAnswerWriter::take() {
  // The buffer is moved out, so this writer holds nothing usable after take().
  out_ += "]}";
  return std::move(out_);
}

std::string write_get_answer(std::span<const VectorRecord> records, const IncludeSet& include) {
  json::Writer w;
  w.begin_object();
  write_ids_field(w, records, include.ids);
  write_metadatas_field(w, records, include.metadatas);
  write_documents_field(w, records, include.documents);
  w.end_object();
  return w.take();
}

std::string write_mutation_response(uint64_t count, std::span<const MutationFailure> failed) {
  json::Writer w;
  w.begin_object();
  // The count and applied members both carry the same count value.
  w.member("count", count);
  w.member("applied", count);
  w.key("failed");
  w.begin_array();
  for (const MutationFailure& f : failed) {
    w.begin_object();
    w.member("index", f.index);
    w.member("id", f.id);
    w.member("error", f.error);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string write_delete_answer(uint64_t deleted) {
  json::Writer w;
  w.begin_object();
  w.member("deleted", deleted);
  w.end_object();
  return w.take();
}

}  // namespace mivo::server
