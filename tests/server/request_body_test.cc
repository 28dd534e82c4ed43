// The JSON body pipeline without a socket: which Content-Type values count as
// JSON, the exact rejection texts (status, location, message, position) of
// the strict reader for every request type, the values accepted bodies give
// (absent and null alike, no defaults filled in), and the path-parameter check.
#include <gtest/gtest.h>

#include <string>

#include "api/request_body.h"
#include "server/request_body_cases.h"

namespace mivo::server {
namespace {

using testing::BodyCase;
using testing::BodyRoute;
using testing::extract;

// Every row of testing::body_cases() must be rejected, and both the status and the whole text are
// compared exactly, so any change to a message, its location or its position in the reader has to
// be made in that table too.
TEST(RequestBody, RejectionTable) {
  for (const BodyCase& c : testing::body_cases()) {
    SCOPED_TRACE(c.name);
    const std::optional<BodyRejection> r = extract(c.route, c.body);
    // ASSERT rather than EXPECT: the two checks below dereference r, which must not happen when a
    // body was accepted.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->text, c.text);
  }
}

// Each body here must extract without a rejection. Together they fix the reader's leniencies:
// unknown keys and keys differing only in case are ignored, the array form is accepted, anything
// after the first complete value is ignored, a repeated key inside an object passes, and integers
// count as coordinates.
TEST(RequestBody, AcceptedBodies) {
  struct Row {
    const char* name;
    BodyRoute route;
    std::string body;
  };
  const Row rows[] = {
      {"create with unknown keys Name and extra", BodyRoute::kCreate,
       R"({"Name":1,"name":"a","extra":[{}],"dimension":8,"bits":4})"},
      {"add array form of five", BodyRoute::kAdd, R"([["a"],[[1,2]],null,null,true])"},
      {"upsert integers as coordinates", BodyRoute::kUpsert, R"({"ids":["a"],"embeddings":[[1,-2,3.5e2]]})"},
      {"index []", BodyRoute::kIndex, "[]"},
      {"compact [] with blanks", BodyRoute::kCompact, " [ ] "},
      {"index object of anything", BodyRoute::kIndex, R"({"a":[1,{"b":null}],"c":"d"})"},
      {"snapshot followed by another value", BodyRoute::kSnapshot, R"({"snapshot_name":"s"} {"x":1} garbage)"},
      {"compact followed by text", BodyRoute::kCompact, "{}]]]"},
      {"delete filter key twice", BodyRoute::kDelete, R"({"filter":{"k":1,"k":2}})"},
      {"add metadata 124 levels deep", BodyRoute::kAdd,
       R"({"ids":["a"],"embeddings":[[1]],"metadatas":[{"k":)" + testing::nested_arrays(124) + "}]}"},
      {"125 levels under an unknown key", BodyRoute::kAdd,
       R"({"x":[{"k":)" + testing::nested_arrays(125) + R"(}],"ids":["a"],"embeddings":[[1]]})"},
      {"get all members", BodyRoute::kGet,
       R"({"ids":["a"],"filter":{},"where_filter":{"x":{"$eq":1}},"include":["documents"],"offset":0,"limit":18446744073709551615})"},
      {"query all members null", BodyRoute::kQuery,
       R"({"query_embeddings":[],"top_k":null,"n_results":null,"filter":null,"where_filter":null,"include":null,"offset":null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<BodyRejection> r = extract(row.route, row.body);
    // The streamed r->text is evaluated only when the expectation fails, that is only when r holds
    // a rejection.
    EXPECT_FALSE(r.has_value()) << r->text;
  }
}

// A member given as null and a member left out both leave the optional empty; the reader never
// fills in a default, so any fallback belongs to the handler.
TEST(RequestBody, AbsentAndNullAreNotGivenAndNothingIsDefaulted) {
  const auto add = extract_add_vectors_request(
      R"({"ids":["a","b"],"embeddings":[[1,2],[3,4.5]],"metadatas":null,"documents":null,"report":null})");
  ASSERT_TRUE(add.ok());
  EXPECT_EQ(add.value().ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(add.value().embeddings, (Embeddings{{1, 2}, {3, 4.5}}));
  EXPECT_FALSE(add.value().metadatas.has_value());
  EXPECT_FALSE(add.value().documents.has_value());
  EXPECT_FALSE(add.value().report.has_value());

  const auto create = extract_create_collection_request(R"({"name":"n","dimension":8,"bits":4,"seed":null})");
  ASSERT_TRUE(create.ok());
  EXPECT_EQ(create.value().name, "n");
  EXPECT_EQ(create.value().dimension, 8u);
  EXPECT_EQ(create.value().bits, 4u);
  EXPECT_FALSE(create.value().seed.has_value());
  EXPECT_FALSE(create.value().metric.has_value());

  const auto query = extract_query_vectors_request(R"({"query_embeddings":[[0.5]],"n_results":3})");
  ASSERT_TRUE(query.ok());
  EXPECT_FALSE(query.value().top_k.has_value());  // the handler falls back to n_results, not the reader
  EXPECT_EQ(query.value().n_results, 3u);
  EXPECT_FALSE(query.value().offset.has_value());
}

// Array elements fill members by position. For get, [null,null,{"k":1},["metadatas"],2,7] sets ids
// and filter to nothing, where_filter to {"k":1}, include to ["metadatas"], offset to 2 and limit
// to 7.
TEST(RequestBody, ArrayFormFillsMembersInDeclarationOrder) {
  const auto add = extract_add_vectors_request(R"([["a"],[[1]],[{"c":"red"}],["doc"],true])");
  ASSERT_TRUE(add.ok());
  ASSERT_TRUE(add.value().metadatas.has_value());
  EXPECT_EQ((*add.value().metadatas)[0]["c"], "red");
  EXPECT_EQ(add.value().documents, (std::vector<std::string>{"doc"}));
  EXPECT_EQ(add.value().report, true);

  const auto get = extract_get_vectors_request(R"([null,null,{"k":1},["metadatas"],2,7])");
  ASSERT_TRUE(get.ok());
  EXPECT_FALSE(get.value().ids.has_value());
  EXPECT_FALSE(get.value().filter.has_value());
  EXPECT_EQ(get.value().where_filter, JsonValue({{"k", 1}}));
  EXPECT_EQ(get.value().offset, 2u);
  EXPECT_EQ(get.value().limit, 7u);
}

// {"k":1,"k":{"$gt":2}} ends as {"k":{"$gt":2}}: the earlier value is replaced, not merged and not
// rejected.
TEST(RequestBody, RepeatedKeyInsideAnObjectKeepsItsLastValue) {
  const auto del = extract_delete_vectors_request(R"({"filter":{"k":1,"k":{"$gt":2}}})");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del.value().filter, JsonValue({{"k", {{"$gt", 2}}}}));
}

// Skipping an unknown key's value uses no recursion: a value as deep as the
// body limit allows (about a million levels) is skipped, not a stack overflow.
TEST(RequestBody, DeepestValueUnderAnUnknownKeyIsSkippedWithoutRecursion) {
  const std::string head = R"({"u":)";
  const std::string tail = R"(,"name":"a","dimension":1,"bits":2})";
  // Each level costs two bytes, one '[' and one ']', so levels is half of what the limit leaves
  // after the 5-byte head and the 35-byte tail; with a 1000-byte limit it would be (1000 - 5 - 35)
  // / 2 = 480.
  const size_t levels = (kMaxJsonBodyBytes - head.size() - tail.size()) / 2;
  const std::string body = head + std::string(levels, '[') + std::string(levels, ']') + tail;
  // Integer division rounds down, so the body is exactly at the limit or one byte under it.
  ASSERT_LE(body.size(), kMaxJsonBodyBytes);
  const auto create = extract_create_collection_request(body);
  ASSERT_TRUE(create.ok()) << create.rejection().text;
  EXPECT_EQ(create.value().name, "a");

  // Unclosed, it is an error at the end of the text, still without recursion.
  const auto open = extract_create_collection_request(head + std::string(levels, '['));
  // The same head followed only by opening brackets runs out of input inside a list, which the
  // reader reports as a 400 syntax rejection.
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.rejection().status, 400u);
  // Only a substring is compared, so the line and column in the text may change without failing
  // this test.
  EXPECT_NE(open.rejection().text.find("EOF while parsing a list"), std::string::npos);
}

// The table fixes the rules: type, subtype and parameter names match in any case, any +json suffix
// counts, each parameter needs ';', optional spaces and name=value with a token or a closed quoted
// string, and any blank before ';', leading or trailing whitespace or a byte outside visible ASCII
// fails.
TEST(RequestBody, MediaTypeTable) {
  struct Row {
    const char* value;  // nullptr: no Content-Type header
    bool json;
  };
  const Row rows[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=utf-8", true},
      {"application/json;   charset=\"utf-8\"", true},
      {"application/json; a=1; b=2", true},
      {"Application/JSON", true},
      {"APPLICATION/Json;CHARSET=UTF-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"application/x+y+json", true},
      {nullptr, false},
      {"", false},
      {"text/json", false},
      {"application/jsonp", false},
      {"application/json+xml", false},
      {"application/x-json", false},
      {"application/json ;charset=utf-8", false},  // a blank before ";" does not parse
      {"application/json ", false},
      {" application/json", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; charset=\"utf-8", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json\t", false},
      {"application/json; charset=utf-8\x7f", false},
      {"application/json; charset=\xc3\xa9", false},  // not visible ASCII
      {"multipart/form-data", false},
      {"*/*", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value == nullptr ? "(none)" : row.value);
    // nullptr becomes std::nullopt, an absent header, kept apart from the empty string; both are
    // rejected.
    const auto r = check_json_content_type(row.value == nullptr ? std::nullopt
                                                               : std::optional<std::string_view>(row.value));
    // An empty result means the value counts as JSON. Every rejection has status 415 and the same
    // fixed text, whatever was wrong with the value.
    EXPECT_EQ(!r.has_value(), row.json);
    if (r) {
      EXPECT_EQ(r->status, 415u);
      EXPECT_EQ(r->text, "Expected request with `Content-Type: application/json`");
    }
  }
}

// An oversized body gets 413, while a read failure gets 400 with its cause appended after the same
// prefix. A path parameter must be valid UTF-8: a stray 0xff and an encoded surrogate are
// rejected, a two-byte sequence and the empty string pass.
TEST(RequestBody, BufferingAndPathTexts) {
  EXPECT_EQ(body_too_large(), (BodyRejection{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(body_read_failed("stream reset"), (BodyRejection{400, "Failed to buffer the request body: stream reset"}));
  EXPECT_EQ(check_path_param("tenant", "t\xff"), (BodyRejection{400, "Invalid URL: Invalid UTF-8 in `tenant`"}));
  EXPECT_EQ(check_path_param("collection", "\xed\xa0\x80"),  // an encoded surrogate
            (BodyRejection{400, "Invalid URL: Invalid UTF-8 in `collection`"}));
  EXPECT_FALSE(check_path_param("database", "caf\xc3\xa9").has_value());
  EXPECT_FALSE(check_path_param("job_id", "").has_value());
}

}  // namespace
}  // namespace mivo::server
