// The error body and the mapping of engine texts to statuses: the order of the
// word table decides (a text with both "not found" and "invalid" is a 404),
// only ASCII letters are folded, and the message goes out unchanged.
#include <gtest/gtest.h>

#include "api/api_error.h"
#include "json/reader.h"

namespace mivo::server {
namespace {

// Each engine text goes through map_engine_error. The case then checks the chosen code, the status
// derived from it, the message kept byte for byte and the request id copied into the error. Every
// case is independent of the others.
TEST(ApiError, EngineTextsMapByTheirWords) {
  // name only labels SCOPED_TRACE output, so a failing row can be told apart from the rest of the
  // loop.
  struct Case {
    const char* name;
    const char* text;
    ApiCode code;
    unsigned status;
  };
  // Matching is by substring, not whole word, so "invalidated" still lands on 400. Of the mismatch
  // texts, only schema and metric are listed, so a dimension mismatch falls through to 500. The
  // last two rows show that folding touches ASCII letters only: "NOT FOUND" beside non-ASCII bytes
  // still matches, while a word spelled with a non-ASCII byte does not.
  const Case cases[] = {
      {"does not exist", "ID 'a' does not exist", ApiCode::kNotFound, 404},
      {"not found", "collection not found", ApiCode::kNotFound, 404},
      {"not found beats invalid", "invalid id: not found", ApiCode::kNotFound, 404},
      {"already exists in capitals", "ID 'x' ALREADY EXISTS", ApiCode::kConflict, 409},
      {"currently open", "collection is Currently Open elsewhere", ApiCode::kConflict, 409},
      {"inside a longer word", "the index was invalidated", ApiCode::kInvalidArgument, 400},
      {"must be", "bits must be between 2 and 17", ApiCode::kInvalidArgument, 400},
      {"cannot contain", "name cannot contain '/'", ApiCode::kInvalidArgument, 400},
      {"schema mismatch", "schema mismatch in segment", ApiCode::kInvalidArgument, 400},
      {"metric mismatch", "metric mismatch: manifest has ip, requested l2", ApiCode::kInvalidArgument, 400},
      {"dimension mismatch is not listed", "dimension mismatch: manifest has d=4, requested d=8",
       ApiCode::kInternal, 500},
      {"os error", "No such file or directory (os error 2)", ApiCode::kInternal, 500},
      {"capitals beside non-ASCII bytes fold", "\xC3\x89" "X\xC3\x89 NOT FOUND", ApiCode::kNotFound, 404},
      {"non-ASCII bytes never match", "INVAL\xC4\xB0" "D", ApiCode::kInternal, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request id is given as a std::string and must come back as an engaged optional holding
    // the same text.
    const ApiError e = map_engine_error(Error(c.text), std::string("r-1"));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.status(), c.status);
    // The stored message keeps its original capitals, so case folding is used only for the match
    // and never on the text that is sent out.
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.request_id, std::optional<std::string>("r-1"));
  }
}

// Each factory's code must spell its wire name through api_code_text, and to_response must give
// the matching status and a JSON content type. The "m" message and the absent request id play no
// part in these checks.
TEST(ApiError, CodesAndStatuses) {
  struct Case {
    ApiError error;
    const char* code;
    unsigned status;
  };
  const Case cases[] = {
      {ApiError::invalid_argument("m", std::nullopt), "invalid_argument", 400},
      {ApiError::unauthenticated("m", std::nullopt), "unauthenticated", 401},
      {ApiError::forbidden("m", std::nullopt), "forbidden", 403},
      {ApiError::not_found("m", std::nullopt), "not_found", 404},
      {ApiError::conflict("m", std::nullopt), "conflict", 409},
      {ApiError::quota_exceeded("m", std::nullopt), "quota_exceeded", 429},
      {ApiError::internal("m", std::nullopt), "internal", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(api_code_text(c.error.code), c.code);
    // Only the status and content-type of the built response are checked here; BodyShape checks
    // the body itself.
    const Response r = to_response(c.error);
    EXPECT_EQ(r.status, c.status);
    // ASSERT, not EXPECT, so the dereference that follows never runs on a null result from
    // headers.find.
    ASSERT_NE(r.headers.find("content-type"), nullptr);
    EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  }
}

TEST(ApiError, ResultMappers) {
  // Values pass through unchanged; errors take the word table and carry a
  // copy of the request id.
  const RequestId rid = std::string("r-2");
  // A success passes through: the value 7 comes back unchanged.
  ApiResult<int> opened = map_open_result(Result<int>(7), rid);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), 7);
  // A false bool is a value, not a failure, so the result must still be ok and hold false.
  ApiResult<bool> deleted = map_bool_result(Result<bool>(false), rid);
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(deleted.value());
  // map_unit_result returns an optional error, so an empty optional means success.
  EXPECT_FALSE(map_unit_result(ok_status(), rid).has_value());

  struct Case {
    const char* name;
    std::optional<ApiError> error;
    ApiCode code;
    const char* message;
  };
  // Each row takes the error out of a mapper run on an engine failure. The internal_error row
  // shows that this mapper skips the word table: "not found" still yields kInternal.
  const Case cases[] = {
      {"open", map_open_result(Result<int>(Error("ID 'x' already exists")), rid).error(),
       ApiCode::kConflict, "ID 'x' already exists"},
      {"bool", map_bool_result(Result<bool>(Error("collection not found")), rid).error(),
       ApiCode::kNotFound, "collection not found"},
      {"unit", map_unit_result(Error("bits must be between 2 and 17"), rid), ApiCode::kInvalidArgument,
       "bits must be between 2 and 17"},
      {"internal_error keeps any text, even one the table would place",
       internal_error(Error("job 'j' not found"), rid), ApiCode::kInternal, "job 'j' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This guards the dereferences below; a mapper that dropped the error would stop the test
    // here.
    ASSERT_TRUE(c.error.has_value());
    EXPECT_EQ(c.error->code, c.code);
    EXPECT_EQ(c.error->message, c.message);
    // The whole optional is compared, so both its presence and its text must match rid.
    EXPECT_EQ(c.error->request_id, rid);
  }
}

// The exact serialized form is fixed: the key order is code, message, request_id. An absent
// request id is written as JSON null and an empty one as "", and the two must stay distinct.
TEST(ApiError, BodyShape) {
  EXPECT_EQ(api_error_body(ApiError::not_found("job 'j' not found", std::nullopt)),
            R"({"error":{"code":"not_found","message":"job 'j' not found","request_id":null}})");
  EXPECT_EQ(api_error_body(ApiError::forbidden("no", std::string())),
            R"({"error":{"code":"forbidden","message":"no","request_id":""}})");
  // Quotes, backslashes and line breaks are escaped and come back unchanged.
  const std::string message = "a \"quoted\" \\ path\nline 2\t\x01";
  const std::string body = api_error_body(ApiError::internal(message, std::string("id\t1")));
  // No raw newline may remain in the body, so the embedded line break must have been escaped.
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // The body is parsed back instead of compared as text, so any valid escaping of the tab and the
  // control byte passes.
  Result<JsonValue> parsed = json::parse(body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ((*parsed)["error"]["message"].get<std::string>(), message);
  EXPECT_EQ((*parsed)["error"]["request_id"].get<std::string>(), "id\t1");
}

}  // namespace
}  // namespace mivo::server
