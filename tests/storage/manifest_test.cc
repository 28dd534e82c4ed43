// manifest.json: the exact pretty bytes, the reader's defaults and refusals
// (with the reader's texts and positions), the embedded quantizer's bf16
// matrix and its numbers beyond single precision, non-finite alpha and any
// other text that would not read back kept out of the file, and whole-file
// replacement that a killed writer cannot tear.
#include "storage/manifest.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "common/file.h"
#include "files_test_util.h"
#include "storage/crash_point.h"

namespace mivo {
namespace {

using files_test::ScratchDir;

// The six keys the reader requires and nothing else; later tests also use it as the manifest
// already on disk.
const char* const kRequiredOnly =
    R"({"version": 2, "d": 8, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "/data/c"})";

// The writer's exact bytes for kRequiredOnly: two-space indent, a fixed key order, every optional
// field written with its default, no trailing newline, and no "quantizer" key while it is absent.
// Tests compare the file on disk with it to show a refused write left it unchanged.
const char* const kRequiredOnlyRewritten =
    "{\n"
    "  \"version\": 2,\n"
    "  \"d\": 8,\n"
    "  \"b\": 4,\n"
    "  \"seed\": 42,\n"
    "  \"vector_count\": 0,\n"
    "  \"storage_uri\": \"/data/c\",\n"
    "  \"metric\": \"ip\",\n"
    "  \"index_state\": null,\n"
    "  \"fast_mode\": false,\n"
    "  \"rerank_enabled\": true,\n"
    "  \"rerank_precision\": \"disabled\",\n"
    "  \"normalize\": false,\n"
    "  \"quantizer_type\": \"\",\n"
    "  \"analyzer\": null\n"
    "}";

TEST(Manifest, RequiredKeysOnlyReadWithDefaultsAndRewriteToGoldenBytes) {
  const Result<Manifest> m = Manifest::from_json(kRequiredOnly);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_FALSE(m->quantizer.has_value());
  EXPECT_EQ(m->metric, Metric::ip);
  EXPECT_FALSE(m->index_state.has_value());
  EXPECT_FALSE(m->fast_mode);
  EXPECT_TRUE(m->rerank_enabled);
  EXPECT_EQ(m->rerank_precision, RerankPrecision::disabled);
  EXPECT_FALSE(m->normalize);
  EXPECT_EQ(m->quantizer_type, "");
  EXPECT_FALSE(m->analyzer.has_value());
  EXPECT_EQ(m->to_json_pretty(), kRequiredOnlyRewritten);
  // The positional form of the six required values reads the same.
  const Result<Manifest> arr = Manifest::from_json(R"([2, 8, 4, 42, 0, "/data/c"])");
  ASSERT_TRUE(arr.ok()) << arr.error().text();
  EXPECT_EQ(*arr, *m);
}

TEST(Manifest, FullValueRoundTripsWithItsKeysInOrder) {
  Manifest m;
  m.version = 7;
  m.d = 3;
  m.b = 2;
  // The largest u64 is written as a bare integer, not as a string or float.
  m.seed = UINT64_MAX;
  m.vector_count = 12;
  // The quote and newline come out escaped as \" and \n in the text below.
  m.storage_uri = "file:///tmp/\"q\"\n";
  m.metric = Metric::l2;
  m.index_state = *IndexState::make(32, 100, 64, 1.2, 12);
  m.fast_mode = true;
  m.rerank_enabled = false;
  m.rerank_precision = RerankPrecision::residualint4;
  m.normalize = true;
  m.quantizer_type = "dense";
  m.analyzer = AnalyzerConfig{"german", std::vector<std::string>{"der", "die"}, false};
  const std::string text = m.to_json_pretty();
  EXPECT_EQ(text,
            "{\n  \"version\": 7,\n  \"d\": 3,\n  \"b\": 2,\n  \"seed\": 18446744073709551615,\n"
            "  \"vector_count\": 12,\n  \"storage_uri\": \"file:///tmp/\\\"q\\\"\\n\",\n  \"metric\": \"l2\",\n"
            "  \"index_state\": {\n    \"max_degree\": 32,\n    \"ef_construction\": 100,\n"
            "    \"search_list_size\": 64,\n    \"alpha\": 1.2,\n    \"indexed_nodes\": 12\n  },\n"
            "  \"fast_mode\": true,\n  \"rerank_enabled\": false,\n  \"rerank_precision\": \"residualint4\",\n"
            "  \"normalize\": true,\n  \"quantizer_type\": \"dense\",\n  \"analyzer\": {\n"
            "    \"language\": \"german\",\n    \"stopwords\": [\n      \"der\",\n      \"die\"\n    ],\n"
            "    \"split_on_punctuation\": false\n  }\n}");
  const Result<Manifest> back = Manifest::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);
  // alpha 2.0 is written with ".0", so a whole-number alpha still appears as a float in the text.
  IndexState whole = *IndexState::make(1, 2, 3, 2.0, 4);
  m.index_state = whole;
  EXPECT_NE(m.to_json_pretty().find("\"alpha\": 2.0,"), std::string::npos);
}

TEST(Manifest, ReaderDefaultsAndRefusals) {
  const std::string head = R"({"version": 2, "d": 8, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "u")";
  struct Case {
    const char* name;
    std::string text;
    // Cases with an error also pin the reader's position, given as line and column.
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"cut short", "{\n  \"version\": 2,\n  \"d\"", "EOF while parsing an object at line 3 column 5"},
      {"not an object", "\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
      {"first missing key is reported", R"({"seed": 1, "b": 4})", "missing field `version` at line 1 column 19"},
      {"missing d", R"({"version": 2})", "missing field `d` at line 1 column 14"},
      {"version above u32", R"({"version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {"negative d", R"({"version": 2, "d": -8})", "invalid value: integer `-8`, expected u64 at line 1 column 22"},
      {"d as a string", R"({"version": 2, "d": "8"})", "invalid type: string \"8\", expected u64 at line 1 column 23"},
      {"duplicate key", R"({"version": 2, "version": 3})", "duplicate field `version` at line 1 column 24"},
      {"metric in other case", head + R"(, "metric": "IP"})",
       "unknown variant `IP`, expected one of `ip`, `cosine`, `l2` at line 1 column 96"},
      {"metric as a number", head + R"(, "metric": 1})", "expected value at line 1 column 93"},
      {"metric in enum object form", head + R"(, "metric": {"cosine": null}})", nullptr},
      {"rerank precision unknown", head + R"(, "rerank_precision": "bf16"})",
       "unknown variant `bf16`, expected one of `disabled`, `int8`, `int4`, `residualint4`, `f16`, `f32` at line 1 "
       "column 108"},
      {"storage_uri null", R"({"version": 2, "d": 8, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": null})",
       "invalid type: null, expected a string at line 1 column 81"},
      {"bool as 0", head + R"(, "normalize": 0})", "invalid type: integer `0`, expected a boolean at line 1 column 96"},
      {"alpha null", head + R"(, "index_state": {"max_degree": 1, "search_list_size": 2, "alpha": null, "indexed_nodes": 3}})",
       "invalid type: null, expected f64 at line 1 column 151"},
      {"index_state without max_degree", head + R"(, "index_state": {"search_list_size": 2, "alpha": 1, "indexed_nodes": 3}})",
       "missing field `max_degree` at line 1 column 152"},
      {"index_state array too short", head + R"(, "index_state": [1]})",
       "invalid length 2, expected struct IndexState with 5 elements at line 1 column 100"},
      {"analyzer array form", head + R"(, "analyzer": ["french"]})", nullptr},
      {"manifest array too short", R"([2, 8, 4, 42, 0])", "invalid length 5, expected struct Manifest with 15 elements at line 1 column 16"},
      {"extra keys at every level",
       head + R"(, "x": {"y": [1, {"z": null}]}, "index_state": {"max_degree": 1, "search_list_size": 2, "alpha": 1, "indexed_nodes": 3, "more": []}, "analyzer": {"other": 1}})",
       nullptr},
      {"trailing characters", head + "} }", "trailing characters at line 1 column 83"},
      {"invalid unicode in a string", R"({"version": 2, "d": 8, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "\ud800"})",
       "unexpected end of hex escape at line 1 column 85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Manifest> r = Manifest::from_json(c.text);
    // An accepted case only has to read; its value is not checked here.
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Optional records read with their own defaults where a key inside them is missing.
TEST(Manifest, OptionalRecordsTakeTheirDefaults) {
  const std::string head = R"({"version": 7, "d": 8, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "u")";
  const Result<Manifest> m = Manifest::from_json(
      head + R"(, "index_state": {"max_degree": 1, "search_list_size": 2, "alpha": 3, "indexed_nodes": 4},)"
             R"( "analyzer": {}, "quantizer": null})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->version, 7u);
  ASSERT_TRUE(m->index_state.has_value());
  // ef_construction is absent from the text and takes 200.
  EXPECT_EQ(m->index_state->ef_construction, 200u);
  // The integer 3 is read into the f64 alpha.
  EXPECT_EQ(m->index_state->alpha, 3.0);
  ASSERT_TRUE(m->analyzer.has_value());
  // An empty analyzer object equals a default AnalyzerConfig, whose stopwords stay absent rather
  // than empty.
  EXPECT_EQ(*m->analyzer, AnalyzerConfig{});
  EXPECT_FALSE(m->analyzer->stopwords.has_value());
  EXPECT_NE(m->to_json_pretty().find("\"version\": 7,"), std::string::npos);

  // An empty stopwords list is kept as present and empty, unlike the absent list above; a null
  // index_state reads as absent.
  const Result<Manifest> empty_list = Manifest::from_json(head + R"(, "analyzer": {"stopwords": []}, "index_state": null})");
  ASSERT_TRUE(empty_list.ok());
  ASSERT_TRUE(empty_list->analyzer->stopwords.has_value());
  EXPECT_TRUE(empty_list->analyzer->stopwords->empty());
  EXPECT_FALSE(empty_list->index_state.has_value());
}

// The MSE rotation matrix is stored as u16 bf16 bit patterns: 16256 reads as 1.0f and 49024 as
// -1.0f, as checked below. The qjl quantizer is given in array form, its fourth element the f32
// projection matrix.
TEST(Manifest, EmbeddedQuantizerReadsTheBf16MatrixAndWritesItBack) {
  const std::string head = R"({"version": 2, "d": 2, "b": 2, "seed": 1, "vector_count": 0, "storage_uri": "u", "quantizer": )";
  const std::string q =
      R"({"d": 2, "n": 2, "b": 2, "mse_quantizer": {"d": 2, "n": 2, "b": 1, "rotation_signs": [],)"
      R"( "centroids": [-0.5, 0.5], "rotation_matrix": [16256, 0, 0, 49024]},)"
      R"( "qjl_quantizer": [2, 2, [], [0.25, -1, 2, 3]]})";
  const Result<Manifest> m = Manifest::from_json(head + q + "}");
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE(m->quantizer.has_value());
  const ProdQuantizer& pq = *m->quantizer;
  EXPECT_EQ(*pq.mse_quantizer.rotation_matrix, (std::vector<float>{1.0f, 0.0f, 0.0f, -1.0f}));
  EXPECT_EQ(*pq.qjl_quantizer.projection_matrix, (std::vector<float>{0.25f, -1.0f, 2.0f, 3.0f}));
  // fast_mode is absent from the embedded quantizer and reads as false.
  EXPECT_FALSE(pq.fast_mode);
  const std::string text = m->to_json_pretty();
  // The writer puts the same integers back, not the floats they decode to.
  EXPECT_NE(text.find("\"rotation_matrix\": [\n        16256,\n        0,\n        0,\n        49024\n      ]"),
            std::string::npos)
      << text;
  EXPECT_EQ(*Manifest::from_json(text), *m);

  // A matrix element above 65535 is refused as out of the u16 range.
  EXPECT_EQ(Manifest::from_json(head + R"({"d": 2, "n": 2, "b": 2, "mse_quantizer": [2, 2, 1, [], [], [65536]]}})")
                .error()
                .text(),
            "invalid value: integer `65536`, expected u16 at line 1 column 160");
  // The array form of mse_quantizer needs all six elements; four are refused.
  EXPECT_EQ(Manifest::from_json(head + R"({"d": 2, "n": 2, "b": 2, "mse_quantizer": [2, 2, 1, []]}})").error().text(),
            "invalid length 4, expected struct MseQuantizer with 6 elements at line 1 column 149");
}

TEST(Manifest, EmbeddedQuantizerNumbersBeyondSinglePrecisionAreRefused) {
  // A number that rounds beyond the largest float would be held as an
  // infinity and written back as null, which no reader accepts: refused at
  // read like any other number out of its field's range.
  const std::string head =
      R"({"version": 2, "d": 2, "b": 2, "seed": 1, "vector_count": 0, "storage_uri": "u", "quantizer": {"d": 2,)"
      R"( "n": 2, "b": 2, "qjl_quantizer": [2, 2, []], "mse_quantizer": {"d": 2, "n": 2, "b": 1, "rotation_signs": [],)"
      R"( "centroids": [)";
  struct Case {
    const char* number;
    const char* error;  // nullptr: accepted
  };
  // A number accepted here must also read back equal after a write, so the text never holds an
  // infinity.
  const Case cases[] = {
      {"3.4028235e38", nullptr},  // the largest float, as it is written
      {"-3.40282356e38", nullptr},  // just below half an ulp beyond it: rounds to it
      {"3.4028236e38", "invalid value: floating point `3.4028236e38`, expected f32 at line 1 column 238"},
      {"-1e39", "invalid value: floating point `-1e39`, expected f32 at line 1 column 231"},
      {"1e300", "invalid value: floating point `1e300`, expected f32 at line 1 column 231"},
      {"1e-60", nullptr},  // underflows to zero, which reads back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The number is the only centroid; the suffix closes the centroid list and the three open
    // objects.
    const Result<Manifest> r = Manifest::from_json(head + c.number + "]}}}");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*Manifest::from_json(r->to_json_pretty()), *r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// write_file reads its own text back before replacing the file: an infinite centroid is written as
// null, which the reader refuses as an f32. The refusal leaves the previous file byte for byte and
// no tmp file behind.
TEST(Manifest, AManifestThatWouldNotReadBackIsNeverWritten) {
  ScratchDir dir;
  const std::string path = dir.file("manifest.json");
  Manifest m = *Manifest::from_json(kRequiredOnly);
  ASSERT_TRUE(m.write_file(path).ok());
  ProdQuantizer q;
  q.mse_quantizer.centroids = {0.5f, INFINITY};
  m.quantizer = q;
  const Status s = m.write_file(path);
  ASSERT_FALSE(s.ok());
  // Only the part before " (" is compared exactly; the reader's own error follows in parentheses
  // and is matched by the next line.
  EXPECT_EQ(s.error().text().substr(0, s.error().text().find(" (")), "refusing to write " + path +
                                                                         ": its text would not read back");
  EXPECT_NE(s.error().text().find("invalid type: null, expected f32 at line"), std::string::npos) << s.error().text();
  EXPECT_EQ(*read_file(path), kRequiredOnlyRewritten);
  EXPECT_FALSE(path_exists(path + ".tmp"));
}

// IndexState::make refuses NaN and both infinities. A value built directly skips make, so
// write_file checks it again with the same text and leaves the earlier file as it was.
TEST(Manifest, NonFiniteAlphaIsRefusedBeforeItReachesTheFile) {
  EXPECT_EQ(IndexState::make(1, 2, 3, std::nan(""), 4).error().text(),
            "invalid index state: alpha must be a finite number, found NaN");
  EXPECT_EQ(IndexState::make(1, 2, 3, -INFINITY, 4).error().text(),
            "invalid index state: alpha must be a finite number, found -inf");
  ScratchDir dir;
  Manifest m = *Manifest::from_json(kRequiredOnly);
  ASSERT_TRUE(m.write_file(dir.file("manifest.json")).ok());
  m.index_state = IndexState{1, 2, 3, INFINITY, 4};
  EXPECT_EQ(m.write_file(dir.file("manifest.json")).error().text(),
            "invalid index state: alpha must be a finite number, found inf");
  EXPECT_EQ(*read_file(dir.file("manifest.json")), kRequiredOnlyRewritten);
}

TEST(Manifest, LoadChecksUtf8AndReportsOsErrors) {
  ScratchDir dir;
  // A missing file reports the OS error text with its number.
  EXPECT_EQ(Manifest::load(dir.file("manifest.json")).error().text(), "No such file or directory (os error 2)");
  ASSERT_TRUE(write_file(dir.file("bad"), "{\"version\": 2, \"x\": \"\xff\"}").ok());
  // load refuses invalid UTF-8 anywhere in the file, even inside a key the reader would skip.
  EXPECT_EQ(Manifest::load(dir.file("bad")).error().text(), "stream did not contain valid UTF-8");
  // Bytes handed straight to the reader are checked inside strings only.
  const std::string bad_uri =
      "{\"version\": 2, \"d\": 8, \"b\": 4, \"seed\": 42, \"vector_count\": 0, \"storage_uri\": \"\xff\"}";
  // from_json checks bytes only inside strings it decodes, so the bad storage_uri is refused with
  // its column.
  EXPECT_EQ(Manifest::from_json(bad_uri).error().text(), "invalid unicode code point at line 1 column 80");
  // Skipped values are not decoded, so their bytes are not checked.
  EXPECT_EQ(Manifest::from_json("{\"version\": 2, \"x\": \"\xff\"}").error().text(),
            "missing field `d` at line 1 column 24");
  const Manifest m = *Manifest::from_json(kRequiredOnly);
  ASSERT_TRUE(m.write_file(dir.file("manifest.json")).ok());
  EXPECT_EQ(*Manifest::load(dir.file("manifest.json")), m);
  EXPECT_FALSE(path_exists(dir.file("manifest.json.tmp")));
}

// A writer killed at each point of a replacement leaves the previous manifest
// readable and unchanged; the next write succeeds over the leftover tmp file.
TEST(Manifest, WriterKilledMidWriteLeavesThePreviousFileIntact) {
  // A kill while the tmp file is part written, and a kill after it is complete but before the
  // rename, are both tried.
  for (const char* point : {"replace_file.mid_write", "replace_file.before_rename"}) {
    SCOPED_TRACE(point);
    ScratchDir dir;
    const std::string path = dir.file("manifest.json");
    const Manifest old = *Manifest::from_json(kRequiredOnly);
    ASSERT_TRUE(old.write_file(path).ok());
    Manifest next = old;
    next.vector_count = 99;
    // Makes the text long enough that the mid-write point falls inside the write.
    next.storage_uri = std::string(100000, 'x');  // a write long enough to be cut
    // The crash point ends the process, so the write runs in a forked child and the parent checks
    // the files afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      arm_crash_point(point, 86);
      (void)next.write_file(path);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit status 86 is the one armed for the crash point; a plain exit 0 would mean the write
    // finished without reaching it.
    ASSERT_EQ(WEXITSTATUS(status), 86) << "the child never reached the crash point";
    // The interrupted write leaves its tmp file, yet the previous manifest still loads unchanged.
    EXPECT_TRUE(path_exists(path + ".tmp"));
    const Result<Manifest> after = Manifest::load(path);
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_EQ(*after, old);
    // The next write succeeds over the leftover tmp file and removes it.
    ASSERT_TRUE(next.write_file(path).ok());
    EXPECT_EQ(*Manifest::load(path), next);
    EXPECT_FALSE(path_exists(path + ".tmp"));
  }
}

}  // namespace
}  // namespace mivo
