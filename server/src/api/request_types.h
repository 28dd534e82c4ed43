// The JSON request bodies of the API, as the handlers receive them.
//
// Reading decides only the shape: an optional member that is absent or null
// arrives as std::nullopt, and no default is put in for it (the handlers own
// every default and every check of a value). Members are declared in the
// order the positional array form of each body uses.
//
// Number kinds and the word their messages use: sizes ("usize") and unsigned
// 64-bit integers ("u64") take only integers from 0 to 2^64-1; vector
// coordinates ("f64") take any JSON number. Objects (`filter`,
// `where_filter`, each metadata) keep the last value of a repeated key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"

namespace mivo::json {
class Reader;
}

namespace mivo::server {

using Embeddings = std::vector<std::vector<double>>;

struct CreateCollectionRequest {
  std::string name;
  uint64_t dimension = 0;  // size
  uint64_t bits = 0;       // size
  std::optional<uint64_t> seed;
  std::optional<std::string> metric;
};

// The add and upsert bodies share their members; their names in messages differ.
struct VectorsWriteRequest {
  std::vector<std::string> ids;
  Embeddings embeddings;
  std::optional<std::vector<JsonValue>> metadatas;  // each a JSON object
  std::optional<std::vector<std::string>> documents;
  std::optional<bool> report;
};
struct AddVectorsRequest : VectorsWriteRequest {};
struct UpsertVectorsRequest : VectorsWriteRequest {};

struct DeleteVectorsRequest {
  std::optional<std::vector<std::string>> ids;
  std::optional<JsonValue> filter;  // a JSON object
  std::optional<JsonValue> where_filter;
};

struct GetVectorsRequest {
  std::optional<std::vector<std::string>> ids;
  std::optional<JsonValue> filter;
  std::optional<JsonValue> where_filter;
  std::optional<std::vector<std::string>> include;
  std::optional<uint64_t> offset;  // size
  std::optional<uint64_t> limit;   // size
};

struct QueryVectorsRequest {
  Embeddings query_embeddings;
  std::optional<uint64_t> top_k;      // size
  std::optional<uint64_t> n_results;  // size
  std::optional<JsonValue> filter;
  std::optional<JsonValue> where_filter;
  std::optional<std::vector<std::string>> include;
  std::optional<uint64_t> offset;  // size
};

struct SnapshotRequest {
  std::optional<std::string> snapshot_name;
};

struct RestoreRequest {
  std::string snapshot_name;
};

// No members: the body must still be a JSON object (any keys, all ignored)
// or the empty array.
struct IndexRequest {};
struct CompactRequest {};

// How each body is read (found by argument-dependent lookup from
// json::Decode). Each resets its value first.
bool read_json(json::Reader& r, CreateCollectionRequest& v);
bool read_json(json::Reader& r, AddVectorsRequest& v);
bool read_json(json::Reader& r, UpsertVectorsRequest& v);
bool read_json(json::Reader& r, DeleteVectorsRequest& v);
bool read_json(json::Reader& r, GetVectorsRequest& v);
bool read_json(json::Reader& r, QueryVectorsRequest& v);
bool read_json(json::Reader& r, SnapshotRequest& v);
bool read_json(json::Reader& r, RestoreRequest& v);
bool read_json(json::Reader& r, IndexRequest& v);
bool read_json(json::Reader& r, CompactRequest& v);

}  // namespace mivo::server
