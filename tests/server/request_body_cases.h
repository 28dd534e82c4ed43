// The rejections of JSON request bodies, shared by the reader's unit test and
// the loopback tests that send each row over HTTP/1.1 and over HTTP/2 and
// expect the same status and the same bytes from both; and the extraction
// step of each route, shared by the reader's unit test and its mutation loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request_body.h"

namespace mivo::server::testing {

// One value per route that takes a JSON body. body_route_path and extract both switch over every
// value, so a new route needs a case in each, or it falls through to their fallback returns.
enum class BodyRoute { kCreate, kAdd, kUpsert, kDelete, kGet, kQuery, kCompact, kIndex, kSnapshot, kRestore };

// The request path of each route on tenant "t", database "d", collection "c".
inline std::string body_route_path(BodyRoute route) {
  // Every path shares this prefix. kCreate posts to the collection list itself; each other route
  // posts to an action under collection "c".
  const std::string c = "/v1/tenants/t/databases/d/collections";
  switch (route) {
    case BodyRoute::kCreate: return c;
    case BodyRoute::kAdd: return c + "/c/add";
    case BodyRoute::kUpsert: return c + "/c/upsert";
    case BodyRoute::kDelete: return c + "/c/delete";
    case BodyRoute::kGet: return c + "/c/get";
    case BodyRoute::kQuery: return c + "/c/query";
    case BodyRoute::kCompact: return c + "/c/compact";
    case BodyRoute::kIndex: return c + "/c/index";
    case BodyRoute::kSnapshot: return c + "/c/snapshot";
    case BodyRoute::kRestore: return c + "/c/restore";
  }
  // Reached only for a value outside the enumerators, which gets the collection list path.
  return c;
}

// The answer of the route's extraction step; nullopt when the body is accepted.
inline std::optional<BodyRejection> extract(BodyRoute route, std::string_view body) {
  // Each extractor returns a result of its own type. This generic lambda reduces any of them to
  // the shared optional: nullopt when the body is accepted, the rejection when it is not.
  auto reject = [](const auto& r) -> std::optional<BodyRejection> {
    if (r.ok()) return std::nullopt;
    return r.rejection();
  };
  // Each route goes to the extractor of its own request type. This choice decides which type name
  // appears in a row's message, such as struct IndexRequest or struct UpsertVectorsRequest.
  switch (route) {
    case BodyRoute::kCreate: return reject(extract_create_collection_request(body));
    case BodyRoute::kAdd: return reject(extract_add_vectors_request(body));
    case BodyRoute::kUpsert: return reject(extract_upsert_vectors_request(body));
    case BodyRoute::kDelete: return reject(extract_delete_vectors_request(body));
    case BodyRoute::kGet: return reject(extract_get_vectors_request(body));
    case BodyRoute::kQuery: return reject(extract_query_vectors_request(body));
    case BodyRoute::kCompact: return reject(extract_compact_request(body));
    case BodyRoute::kIndex: return reject(extract_index_request(body));
    case BodyRoute::kSnapshot: return reject(extract_snapshot_request(body));
    case BodyRoute::kRestore: return reject(extract_restore_request(body));
  }
  // Only a value outside the enumerators reaches this, and it counts as accepted.
  return std::nullopt;
}

// One row of the shared table: which route's extractor reads body, and the status and exact answer
// that both the unit test and the loopback tests compare.
struct BodyCase {
  const char* name;
  BodyRoute route;
  std::string body;
  unsigned status;
  std::string text;  // the whole plain-text answer
};

// Prefix of a 422 answer: the text was valid JSON but did not fit the route's request type. After
// it comes the field path where one applies, such as "ids[1]" or "[1][0][0]" for the array form,
// then the message and position.
inline const std::string kShape = "Failed to deserialize the JSON body into the target type: ";
// Prefix of a 400 answer: the reader refused the text itself. Examples are end of input, trailing
// characters, a bad escape, a non-string key, nesting past the recursion limit, or a number out of
// range.
inline const std::string kSyntax = "Failed to parse the request body as JSON: ";

// `levels` nested arrays around 1, e.g. 2 -> "[[1]]".
inline std::string nested_arrays(size_t levels) {
  // levels 0 gives just "1", and levels 3 gives "[[[1]]]".
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// Well-formed JSON of a wrong shape (422) and text the reader refuses (400),
// each with the location, message and position the client receives.
inline std::vector<BodyCase> body_cases() {
  using R = BodyRoute;
  // The value of "k" is 125 nested arrays, under the top object, the metadatas array and the
  // metadata object. The prefix up to and including the colon after "k" is 50 characters, so the
  // last opening bracket is at column 175, where the recursion limit is reported.
  const std::string deep_125 = R"({"ids":["a"],"embeddings":[[1]],"metadatas":[{"k":)" + nested_arrays(125) + "}]}";
  return {
      {"create {} misses name", R::kCreate, "{}", 422, kShape + "missing field `name` at line 1 column 2"},
      {"create misses dimension", R::kCreate, R"({"name":"a"})", 422,
       kShape + "missing field `dimension` at line 1 column 12"},
      {"create misses bits", R::kCreate, R"({"name":"a","dimension":8})", 422,
       kShape + "missing field `bits` at line 1 column 26"},
      {"create empty body", R::kCreate, "", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
      {"compact empty body", R::kCompact, "", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
      {"index empty body", R::kIndex, "  \n", 400, kSyntax + "EOF while parsing a value at line 2 column 0"},
      {"index null body", R::kIndex, "null", 422,
       kShape + "invalid type: null, expected struct IndexRequest at line 1 column 4"},
      {"compact [1]", R::kCompact, "[1]", 400, kSyntax + "trailing characters at line 1 column 2"},
      {"create string body", R::kCreate, R"("x")", 422,
       kShape + "invalid type: string \"x\", expected struct CreateCollectionRequest at line 1 column 3"},
      {"create name twice", R::kCreate, R"({"name":"a","name":"a","dimension":8,"bits":4})", 422,
       kShape + "duplicate field `name` at line 1 column 18"},
      {"create null name given twice", R::kCreate, R"({"seed":null,"seed":1})", 422,
       kShape + "duplicate field `seed` at line 1 column 19"},
      {"dimension as a float", R::kCreate, R"({"name":"a","dimension":8.0,"bits":4})", 422,
       kShape + "dimension: invalid type: floating point `8.0`, expected usize at line 1 column 27"},
      {"dimension as a string", R::kCreate, R"({"name":"a","dimension":"8","bits":4})", 422,
       kShape + "dimension: invalid type: string \"8\", expected usize at line 1 column 27"},
      {"dimension negative", R::kCreate, R"({"name":"a","dimension":-8,"bits":4})", 422,
       kShape + "dimension: invalid value: integer `-8`, expected usize at line 1 column 26"},
      {"dimension with exponent", R::kCreate, R"({"name":"a","dimension":1e3,"bits":4})", 422,
       kShape + "dimension: invalid type: floating point `1000.0`, expected usize at line 1 column 27"},
      {"seed above u64", R::kCreate, R"({"name":"a","dimension":8,"bits":4,"seed":18446744073709551616})", 422,
       kShape + "seed: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 62"},
      {"name null", R::kCreate, R"({"name":null})", 422,
       kShape + "name: invalid type: null, expected a string at line 1 column 12"},
      {"add null id", R::kAdd, R"({"ids":["a",null],"embeddings":[[1]]})", 422,
       kShape + "ids[1]: invalid type: null, expected a string at line 1 column 16"},
      {"add null coordinate", R::kAdd, R"({"ids":["a"],"embeddings":[[1,2,null]]})", 422,
       kShape + "embeddings[0][2]: invalid type: null, expected f64 at line 1 column 36"},
      {"add metadata not an object", R::kAdd, R"({"ids":["a"],"embeddings":[[1]],"metadatas":[{},1]})", 422,
       kShape + "metadatas[1]: invalid type: integer `1`, expected a map at line 1 column 49"},
      {"add report as a string", R::kAdd, R"({"ids":["a"],"embeddings":[[1]],"report":"yes"})", 422,
       kShape + "report: invalid type: string \"yes\", expected a boolean at line 1 column 46"},
      {"add array form too short", R::kAdd, R"([["a"],[[1]]])", 422,
       kShape + "invalid length 2, expected struct AddVectorsRequest with 5 elements at line 1 column 13"},
      {"upsert empty array", R::kUpsert, "[]", 422,
       kShape + "invalid length 0, expected struct UpsertVectorsRequest with 5 elements at line 1 column 2"},
      {"add array form sixth element", R::kAdd, R"([["a"],[[1]],null,null,true,1])", 400,
       kSyntax + "trailing characters at line 1 column 29"},
      {"add array form element type", R::kAdd, R"([["a"],[["x"]]])", 422,
       kShape + "[1][0][0]: invalid type: string \"x\", expected f64 at line 1 column 12"},
      {"add metadata 125 levels deep", R::kAdd, deep_125, 400,
       kSyntax + "metadatas[0].k" + [] {
         // The failing array is element 0 of each of the 124 arrays around it, so the path repeats
         // "[0]" 124 times after metadatas[0].k.
         std::string p;
         for (int i = 0; i < 124; ++i) p += "[0]";
         return p;
       }() + ": recursion limit exceeded at line 1 column 175"},
      {"delete filter a list", R::kDelete, R"({"filter":[1]})", 422,
       kShape + "filter: invalid type: sequence, expected a map at line 1 column 10"},
      {"get offset negative", R::kGet, R"({"offset":-1})", 422,
       kShape + "offset: invalid value: integer `-1`, expected usize at line 1 column 12"},
      {"get include a string", R::kGet, R"({"include":"documents"})", 422,
       kShape + "include: invalid type: string \"documents\", expected a sequence at line 1 column 22"},
      {"query missing embeddings", R::kQuery, R"({"top_k":3})", 422,
       kShape + "missing field `query_embeddings` at line 1 column 11"},
      {"query coordinate out of range", R::kQuery, R"({"query_embeddings":[[1,2,1e999]]})", 400,
       kSyntax + "query_embeddings[0][2]: number out of range at line 1 column 31"},
      {"snapshot name a number", R::kSnapshot, R"({"snapshot_name":5})", 422,
       kShape + "snapshot_name: invalid type: integer `5`, expected a string at line 1 column 18"},
      {"restore misses its name", R::kRestore, R"({"snapshot_name":null})", 422,
       kShape + "snapshot_name: invalid type: null, expected a string at line 1 column 21"},
      {"restore {}", R::kRestore, "{}", 422, kShape + "missing field `snapshot_name` at line 1 column 2"},
      {"syntax error under an unknown key", R::kIndex, R"({"x":[1,]})", 400,
       kSyntax + "x: expected value at line 1 column 9"},
      {"key not a string", R::kIndex, R"({1:2})", 400, kSyntax + "key must be a string at line 1 column 2"},
      {"unterminated object", R::kSnapshot, R"({"snapshot_name":"s")", 400,
       kSyntax + "EOF while parsing an object at line 1 column 20"},
      {"bad escape in a string", R::kRestore, R"({"snapshot_name":"a\q"})", 400,
       kSyntax + "snapshot_name: invalid escape at line 1 column 21"},
      {"second line position", R::kCreate, "{\n  \"name\": 1\n}", 422,
       kShape + "name: invalid type: integer `1`, expected a string at line 2 column 11"},
  };
}

}  // namespace mivo::server::testing
