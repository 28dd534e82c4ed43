/*
 * Reads each API request body through json::Reader::read_record, with one read_json overload per
 * type that resets the value and then declares its members by name. Size members go through
 * read_uint with the "usize" word. Nullable members that hold a map or a list of maps use custom
 * readers built by nullable, so null and absence both end as std::nullopt. Add and upsert share
 * read_vectors_write, differing only in the type name their messages carry.
 */
#include "api/request_types.h"

#include <functional>
#include <string_view>
#include <utility>

#include "json/reader.h"

namespace mivo::server {

namespace {

using json::Fields;
using json::Presence;
using json::Reader;

// The words that name the number kinds in "expected ..." texts.
constexpr std::string_view kSizeWord = "usize";

// Sizes pass kSizeWord, so their failure messages name the kind "usize".
bool read_size(Reader& r, uint64_t& v) { return r.read_uint(v, kSizeWord); }

bool read_object(Reader& r, JsonValue& v) { return r.read_map(v); }

// Cleared first so no elements from an earlier read remain. Each element is appended empty and
// then filled in place by read_map, which makes a non-object element fail the whole sequence.
bool read_objects(Reader& r, std::vector<JsonValue>& v) {
  v.clear();
  return r.read_seq([&v](Reader& rr) {
    v.emplace_back();
    return rr.read_map(v.back());
  });
}

// An optional member read by `read`: null and absence both leave it not given.
template <class T>
std::function<bool(Reader&)> nullable(std::optional<T>& slot, bool (*read)(Reader&, T&)) {
  // The slot is captured by reference, so the returned function must not outlive the request value
  // it writes into.
  return [&slot, read](Reader& r) {
    bool was_null = false;
    // A null literal resets the slot instead of being read as a value, which makes an explicit
    // null and an absent member both arrive as std::nullopt.
    if (!r.read_null(was_null)) return false;
    if (was_null) {
      slot.reset();
      return true;
    }
    // Reading into a temporary means the slot changes only after a value has been read
    // successfully.
    T value{};
    if (!read(r, value)) return false;
    slot = std::move(value);
    return true;
  };
}

void optional_size(Fields& f, std::string_view name, std::optional<uint64_t>& slot) {
  f.custom(name, Presence::kOptional, nullable(slot, &read_size));
}

void optional_object(Fields& f, std::string_view name, std::optional<JsonValue>& slot) {
  f.custom(name, Presence::kOptional, nullable(slot, &read_object));
}

bool read_vectors_write(Reader& r, std::string_view type_name, VectorsWriteRequest& v) {
  // Resetting first means a member absent from this body never keeps a value from an earlier use
  // of v.
  v = VectorsWriteRequest{};
  return r.read_record(type_name, [&](Fields& f) {
    f.required("ids", v.ids);
    f.required("embeddings", v.embeddings);
    // metadatas uses a custom reader so that each element must be a JSON object and null means not
    // given. documents and report use the reader's plain optional handling.
    f.custom("metadatas", Presence::kOptional, nullable(v.metadatas, &read_objects));
    f.optional("documents", v.documents);
    f.optional("report", v.report);
  });
}

}  // namespace

bool read_json(Reader& r, CreateCollectionRequest& v) {
  v = CreateCollectionRequest{};
  return r.read_record("CreateCollectionRequest", [&](Fields& f) {
    f.required("name", v.name);
    // dimension and bits take custom readers so that their messages use the size word rather than
    // the default for uint64_t. seed takes the plain optional path.
    f.custom("dimension", Presence::kRequired, [&v](Reader& rr) { return read_size(rr, v.dimension); });
    f.custom("bits", Presence::kRequired, [&v](Reader& rr) { return read_size(rr, v.bits); });
    f.optional("seed", v.seed);
    f.optional("metric", v.metric);
  });
}

bool read_json(Reader& r, AddVectorsRequest& v) {
  return read_vectors_write(r, "AddVectorsRequest", v);
}

bool read_json(Reader& r, UpsertVectorsRequest& v) {
  return read_vectors_write(r, "UpsertVectorsRequest", v);
}

bool read_json(Reader& r, DeleteVectorsRequest& v) {
  v = DeleteVectorsRequest{};
  // Every member is optional, so "{}" decodes; deciding whether anything was asked for is left to
  // the handler.
  return r.read_record("DeleteVectorsRequest", [&](Fields& f) {
    f.optional("ids", v.ids);
    optional_object(f, "filter", v.filter);
    optional_object(f, "where_filter", v.where_filter);
  });
}

bool read_json(Reader& r, GetVectorsRequest& v) {
  v = GetVectorsRequest{};
  return r.read_record("GetVectorsRequest", [&](Fields& f) {
    f.optional("ids", v.ids);
    optional_object(f, "filter", v.filter);
    optional_object(f, "where_filter", v.where_filter);
    f.optional("include", v.include);
    optional_size(f, "offset", v.offset);
    optional_size(f, "limit", v.limit);
  });
}

bool read_json(Reader& r, QueryVectorsRequest& v) {
  v = QueryVectorsRequest{};
  return r.read_record("QueryVectorsRequest", [&](Fields& f) {
    f.required("query_embeddings", v.query_embeddings);
    optional_size(f, "top_k", v.top_k);
    optional_size(f, "n_results", v.n_results);
    optional_object(f, "filter", v.filter);
    optional_object(f, "where_filter", v.where_filter);
    f.optional("include", v.include);
    optional_size(f, "offset", v.offset);
  });
}

bool read_json(Reader& r, SnapshotRequest& v) {
  v = SnapshotRequest{};
  return r.read_record("SnapshotRequest", [&](Fields& f) { f.optional("snapshot_name", v.snapshot_name); });
}

bool read_json(Reader& r, RestoreRequest& v) {
  v = RestoreRequest{};
  return r.read_record("RestoreRequest", [&](Fields& f) { f.required("snapshot_name", v.snapshot_name); });
}

bool read_json(Reader& r, IndexRequest& v) {
  v = IndexRequest{};
  // No member is declared, so the value is only reset, and read_record's own rules for a record
  // alone decide whether the body is accepted.
  return r.read_record("IndexRequest", [](Fields&) {});
}

bool read_json(Reader& r, CompactRequest& v) {
  v = CompactRequest{};
  return r.read_record("CompactRequest", [](Fields&) {});
}

}  // namespace mivo::server
