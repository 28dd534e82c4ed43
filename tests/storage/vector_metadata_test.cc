// The metadata record of the log: exact compact bytes (33 for an empty
// record), escaping, key-sorted nested objects, and the reader's acceptance
// and refusals.
#include "storage/vector_metadata.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace mivo {
namespace {

TEST(VectorMetadata, EmptyRecordIs33Bytes) {
  const std::string text = vector_metadata_to_json(VectorMetadata{});
  // The text is compact, with properties first and document null when absent. {"properties":{} is
  // 16 bytes and ,"document":null is 16, and with the closing brace that makes 33.
  EXPECT_EQ(text, R"({"properties":{},"document":null})");
  EXPECT_EQ(text.size(), 33u);
  const Result<VectorMetadata> back = vector_metadata_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->properties.empty());
  // A null document reads back as no value.
  EXPECT_FALSE(back->document.has_value());
}

TEST(VectorMetadata, ValuesWriteCompactWithNestedKeysSorted) {
  VectorMetadata m;
  m.properties["p"] = *json::parse(R"({"b": [1, -2, 2.0, 0.5], "a": {"z": null, "y": true}})");
  m.document = "line\n\"quoted\"\t\x01";
  const std::string text = vector_metadata_to_json(m);
  EXPECT_EQ(text,
            R"({"properties":{"p":{"a":{"y":true,"z":null},"b":[1,-2,2.0,0.5]}},"document":"line\n\"quoted\"\t\u0001"})");
  const Result<VectorMetadata> back = vector_metadata_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->properties, m.properties);
  EXPECT_EQ(back->document, m.document);
}

TEST(VectorMetadata, Reading) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // The accepted forms are a missing document, the two-element array form, an array holding only
  // properties, unknown keys (which are ignored) and white space around the record. "{}" is the
  // metadata that delete entries carry in the WAL tests, and it is refused because it lacks
  // properties.
  const Case cases[] = {
      {"no document key", R"({"properties": {"a": 1}})", nullptr},
      {"array form", R"([{"a": 1}, "doc"])", nullptr},
      {"array form without document", R"([{}])", nullptr},
      {"unknown keys", R"({"x": [1], "properties": {}, "y": {"z": 2}})", nullptr},
      {"surrounding white space", " \n{\"properties\": {}}\t", nullptr},
      {"document not a string", R"({"properties": {}, "document": 5})",
       "invalid type: integer `5`, expected a string at line 1 column 32"},
      {"no properties", R"({"document": "d"})", "missing field `properties` at line 1 column 17"},
      {"delete entry marker", "{}", "missing field `properties` at line 1 column 2"},
      {"properties not an object", R"({"properties": []})", "invalid type: sequence, expected a map at line 1 column 15"},
      {"empty array", "[]", "invalid length 0, expected struct VectorMetadata with 2 elements at line 1 column 2"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct VectorMetadata at line 1 column 4"},
      {"duplicate", R"({"properties": {}, "properties": {}})", "duplicate field `properties` at line 1 column 31"},
      {"trailing", R"({"properties": {}} x)", "trailing characters at line 1 column 20"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<VectorMetadata> r = vector_metadata_from_json(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // In the array form, the first element becomes properties and the second becomes document.
  const Result<VectorMetadata> arr = vector_metadata_from_json(R"([{"a": 1}, "doc"])");
  EXPECT_EQ(arr->document, "doc");
  EXPECT_EQ(arr->properties.at("a"), JsonValue(1));
}

}  // namespace
}  // namespace mivo
