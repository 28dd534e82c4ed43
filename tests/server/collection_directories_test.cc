// Collection directories: the name check (with the reserved tenant), the
// listing's rules (real directories with manifest.json, UTF-8 names, byte
// order), removal of links and directories, the manifest probe in both forms,
// parse_metric, and path joining with an empty data root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collections/collection_directories.h"
#include "common/file.h"
#include "test_support.h"

namespace mivo::server {
namespace {

// Each case pairs a value with the label it is checked as, because "snapshots" is refused as a
// tenant but accepted as a database or collection name, and the expected message is built from
// that label.
TEST(CollectionDirectories, ValidateNameTable) {
  struct Case {
    std::string value;
    std::string_view label;
    bool ok;
  };
  // Rejected are the empty name, "." and "..", either slash and an embedded NUL, which needs the
  // explicit length 3 so the string keeps it; names that only contain dots, such as "..." or
  // "a..b", and UTF-8 text pass.
  const Case cases[] = {
      {"", kLabelCollection, false},
      {".", kLabelCollection, false},
      {"..", kLabelCollection, false},
      {"a/b", kLabelCollection, false},
      {"a\\b", kLabelDatabase, false},
      {std::string("a\0b", 3), kLabelTenant, false},
      {"snapshots", kLabelTenant, false},
      {"snapshots", kLabelDatabase, true},
      {"snapshots", kLabelCollection, true},
      {"...", kLabelCollection, true},
      {".hidden", kLabelCollection, true},
      {"a..b", kLabelCollection, true},
      {"with space", kLabelSnapshotName, true},
      {"\xc3\xa9t\xc3\xa9", kLabelTenant, true},
  };
  for (const Case& c : cases) {
    // The trace tags any failure with the value and label, since every case fails on the same
    // lines inside this loop.
    SCOPED_TRACE(c.value + " as " + std::string(c.label));
    const std::optional<ApiError> e = validate_name(c.value, c.label, RequestId("r"));
    // A name passes exactly when no error comes back, so `ok` is compared with the error's
    // absence.
    EXPECT_EQ(!e.has_value(), c.ok);
    if (e) {
      EXPECT_EQ(e->status(), 400u);
      EXPECT_EQ(e->message, std::string(c.label) + " contains invalid characters or path traversal sequences");
      EXPECT_EQ(e->request_id, RequestId("r"));
    }
  }
  // The first bad name of the three answers.
  EXPECT_EQ(validate_names("t", "..", std::string_view("/"), std::nullopt)->message,
            "database contains invalid characters or path traversal sequences");
}

// Writing manifest.json matters because the listing and the probe only count directories that hold
// it; a failing ASSERT here returns only from this helper, not from the calling test.
void make_collection(const std::string& db_dir, const std::string& name) {
  ASSERT_TRUE(create_dir_all(join_path(db_dir, name)).ok());
  ASSERT_TRUE(write_file(join_path(join_path(db_dir, name), "manifest.json"), "{}").ok());
}

TEST(CollectionDirectories, ListingKeepsRealCollectionDirectoriesInByteOrder) {
  test::ScratchDir root;
  // This call runs before "t/db" exists, and it still succeeds with an empty list instead of an
  // error.
  EXPECT_TRUE(list_collection_names(root.path(), "t", "db").value().empty());  // no database directory
  const std::string db = root.file("t/db");
  // Creating the names out of order shows the listing sorts by bytes, not numerically: 'B' sorts
  // before 'a', and "c10" before "c2" because '1' is below '2'.
  for (const char* name : {"c2", "a", "B", "c10"}) make_collection(db, name);
  // Everything added from here to the listing is left out: a directory without a manifest, a plain
  // file, a symlink to a real collection and a name that is not UTF-8.
  ASSERT_TRUE(create_dir_all(join_path(db, "no_manifest")).ok());
  ASSERT_TRUE(write_file(join_path(db, "plain_file"), "x").ok());
  ASSERT_EQ(::symlink(join_path(db, "a").c_str(), join_path(db, "link_to_a").c_str()), 0);
  make_collection(db, "bad\xff");
  const Result<std::vector<std::string>> names = list_collection_names(root.path(), "t", "db");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), (std::vector<std::string>{"B", "a", "c10", "c2"}));

  // A database path that is a regular file cannot be read as a directory.
  ASSERT_TRUE(create_dir_all(root.file("t2")).ok());
  // A missing database directory lists as empty, but a regular file in its place is an error
  // carrying the OS text.
  ASSERT_TRUE(write_file(root.file("t2/db"), "x").ok());
  const Result<std::vector<std::string>> file_db = list_collection_names(root.path(), "t2", "db");
  ASSERT_FALSE(file_db.ok());
  EXPECT_EQ(file_db.error().text(), "Not a directory (os error 20)");
}

TEST(CollectionDirectories, RemovalTable) {
  test::ScratchDir root;
  const std::string db = root.file("t/db");
  make_collection(db, "real");
  make_collection(db, "target");
  ASSERT_EQ(::symlink(join_path(db, "target").c_str(), join_path(db, "link").c_str()), 0);
  ASSERT_TRUE(write_file(join_path(db, "file"), "x").ok());

  // false means nothing was there to remove; true means something was removed.
  EXPECT_FALSE(remove_collection_dir(root.path(), "t", "db", "missing").value());
  EXPECT_TRUE(remove_collection_dir(root.path(), "t", "db", "real").value());
  EXPECT_FALSE(path_exists(join_path(db, "real")));
  // For a symlink, only the link goes and its target keeps its manifest.
  EXPECT_TRUE(remove_collection_dir(root.path(), "t", "db", "link").value());
  EXPECT_TRUE(path_exists(join_path(db, "target/manifest.json")));  // the link's target stays
  // A regular file under the name is not deleted and yields the OS error.
  const Result<bool> file = remove_collection_dir(root.path(), "t", "db", "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), "Not a directory (os error 20)");
  EXPECT_TRUE(collection_exists(root.path(), "t", "db", "target"));
  EXPECT_FALSE(collection_exists(root.path(), "t", "db", "file"));
}

// The probe reads a manifest either as an object with named fields, ignoring extras, or as a
// four-element array in the order d, b, seed, metric; metric may also be a one-key object with a
// null value.
TEST(CollectionDirectories, ManifestProbeTable) {
  test::ScratchDir dir;
  struct Case {
    const char* text;
    unsigned status;          // 0: opens; else the status its error maps to
    std::string error_start;  // when it fails
  };
  // Every case that opens must decode to d 8, b 4, seed 42 and cosine, so a new passing row has to
  // use those values.
  const Case cases[] = {
      {R"({"d": 8, "b": 4, "seed": 42, "metric": "cosine", "other": 1})", 0, ""},
      {R"([8, 4, 42, "cosine"])", 0, ""},
      {R"({"d": 8, "b": 4, "seed": 42, "metric": {"cosine": null}})", 0, ""},
      // The reader's syntax, missing, duplicate, trailing and unknown-variant
      // texts are server faults; its invalid-type, -value and -length texts
      // are 400.
      {R"({"d": 8, "b": 4, "seed": 42, "metric": "Cosine"})", 500, "unknown variant `Cosine`"},
      {R"({"seed": 1, "metric": "ip"})", 500, "missing field `d`"},
      {R"({"d": 1, "d": 2})", 500, "duplicate field `d`"},
      {R"([8, 4, 42, "ip", 1])", 500, "trailing characters"},
      {R"({"d": 8, "b": 4, "seed": 42, "metric": 1})", 500, "expected value"},
      {R"({"d": 8, "b": 4, "seed": 42, "metric": null})", 500, "expected value"},
      {"", 500, "EOF while parsing"},
      {"\xff", 500, "stream did not contain valid UTF-8"},
      {R"({"d": "8", "b": 4, "seed": 42, "metric": "ip"})", 400, "invalid type"},
      {R"([8, 4])", 400, "invalid length 2"},
      {"42", 400, "invalid type"},
      {R"("manifest")", 400, "invalid type"},
      {R"({"d": 8, "b": 4, "seed": 42, "metric": {1: null}})", 400, "invalid type"},
      {R"({"d": -1, "b": 4, "seed": 42, "metric": "ip"})", 400, "invalid value"},
      {R"({"d": 8.5, "b": 4, "seed": 42, "metric": "ip"})", 400, "invalid type"},
      {R"({"d": 18446744073709551616, "b": 4, "seed": 42, "metric": "ip"})", 400, "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case overwrites the same manifest.json before probing.
    ASSERT_TRUE(write_file(dir.file("manifest.json"), c.text).ok());
    const Result<CollectionManifestProbe> p = read_manifest_probe(dir.path());
    ASSERT_EQ(p.ok(), c.status == 0) << (p.ok() ? "" : p.error().text());
    if (p.ok()) {
      EXPECT_EQ(p->d, 8u);
      EXPECT_EQ(p->b, 4u);
      EXPECT_EQ(p->seed, 42u);
      EXPECT_EQ(p->metric, Metric::cosine);
    } else {
      // rfind with position 0 can only match at the start, so this is a prefix check on the error
      // text.
      EXPECT_EQ(p.error().text().rfind(c.error_start, 0), 0u) << p.error().text();
      // The status comes from map_engine_error, which splits the reader's failures into 500 and
      // 400; 18446744073709551616 is one past the largest uint64 and still maps to "invalid type".
      EXPECT_EQ(map_engine_error(p.error(), std::nullopt).status(), c.status) << p.error().text();
    }
  }
  ASSERT_TRUE(remove_file_if_exists(dir.file("manifest.json")).ok());
  // With no manifest, the error is not-found, not one of the parse failures above.
  EXPECT_TRUE(read_manifest_probe(dir.path()).error().is_not_found());
}

// An absent metric defaults to ip, and names are matched without regard to case, unlike the
// manifest, where "Cosine" fails; the error reports the input lowercased, so "Dot" appears as
// 'dot'.
TEST(CollectionDirectories, ParseMetricTable) {
  EXPECT_EQ(parse_metric(std::nullopt, std::nullopt).value(), Metric::ip);
  EXPECT_EQ(parse_metric("IP", std::nullopt).value(), Metric::ip);
  EXPECT_EQ(parse_metric("Cosine", std::nullopt).value(), Metric::cosine);
  EXPECT_EQ(parse_metric("L2", std::nullopt).value(), Metric::l2);
  const ApiResult<Metric> dot = parse_metric("Dot", RequestId("r"));
  ASSERT_FALSE(dot.ok());
  EXPECT_EQ(dot.error().status(), 400u);
  EXPECT_EQ(dot.error().message, "unsupported metric 'dot'; expected one of: ip, cosine, l2");
}

TEST(CollectionDirectories, PathJoiningWithAnEmptyOrSlashEndedRoot) {
  // An empty root gives a relative path with no leading slash, and a root ending in '/' is not
  // doubled.
  EXPECT_EQ(collection_path("", "t", "d", "c"), "t/d/c");
  EXPECT_EQ(collection_path("/r/", "t", "d", "c"), "/r/t/d/c");
  EXPECT_EQ(database_path("/r", "t", "d"), "/r/t/d");
  // With an empty local root, local_dir is relative while storage_uri joins onto the URI; default
  // settings give fast_mode off, rerank on and seed 42.
  const OpenOptions o = collection_open_options("file:///s", "", "t", "d", "c", CollectionSettings{});
  EXPECT_EQ(o.local_dir, "t/d/c");
  EXPECT_EQ(o.storage_uri, "file:///s/t/d/c");
  EXPECT_FALSE(o.fast_mode);
  EXPECT_TRUE(o.rerank);
  EXPECT_EQ(o.seed, 42u);
}

}  // namespace
}  // namespace mivo::server
