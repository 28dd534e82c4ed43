// graph_ids.json and delta_ids.json: the exact text, reading with and without
// the backend copy, and maybe_persist_state's choice of what to write, with a
// failed put leaving the list dirty for the next try.
#include "storage/slot_lists.h"

#include <gtest/gtest.h>

#include "common/file.h"
#include "files_test_util.h"
#include "storage/storage_backend.h"

namespace mivo {
namespace {

using files_test::ScratchDir;

// A local backend whose puts are counted and can be made to fail.
class CountingBackend : public LocalStorageBackend {
 public:
  using LocalStorageBackend::LocalStorageBackend;
  // Every call is counted, failed ones included. A failing put returns before the local backend is
  // reached, so nothing is written under the root.
  Status put(const std::string& key, std::string_view bytes) override {
    ++puts;
    if (fail_puts) return Error("injected put failure");
    return LocalStorageBackend::put(key, bytes);
  }
  int puts = 0;
  bool fail_puts = false;
};

Manifest small_manifest() {
  Manifest m;
  m.d = 4;
  m.b = 2;
  m.storage_uri = "/s";
  return m;
}

TEST(SlotLists, Text) {
  // An empty list is "[]". Otherwise each id sits on its own line with a two-space indent. For [3,
  // 17] that is brackets 2, newlines 3, indent 4, digits 3 and comma 1, which makes 13 bytes.
  EXPECT_EQ(write_id_list_json({}), "[]");
  EXPECT_EQ(write_id_list_json({3, 17}), "[\n  3,\n  17\n]");
  EXPECT_EQ(write_id_list_json({3, 17}).size(), 13u);
  // 4294967295, the largest uint32_t, is written out in full.
  EXPECT_EQ(write_id_list_json({4294967295u}), "[\n  4294967295\n]");
}

TEST(SlotLists, ReadGraphIds) {
  ScratchDir dir;
  // A missing graph_ids.json reads as an empty list, not as an error.
  EXPECT_TRUE(read_graph_ids(dir.path())->empty());
  struct Case {
    const char* text;
    const char* error;
  };
  // Every case rewrites the same file. -2 and 4294967296 (one past the uint32_t range) are
  // refused, and the message gives the column of the bad value.
  const Case cases[] = {
      {"[\n  3,\n  17\n]", nullptr},
      {"[1, -2]", "invalid value: integer `-2`, expected u32 at line 1 column 6"},
      {"[4294967296]", "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"not json", "expected ident at line 1 column 2"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(write_file(dir.file("graph_ids.json"), c.text).ok());
    const Result<std::vector<uint32_t>> r = read_graph_ids(dir.path());
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, (std::vector<uint32_t>{3, 17}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(SlotLists, MissingGraphIdsIgnoresTheBackendCopy) {
  ScratchDir dir;
  ScratchDir remote;
  LocalStorageBackend backend(remote.path());
  ASSERT_TRUE(backend.put("graph_ids.json", "[\n  1\n]").ok());
  // read_graph_ids takes no backend, so only the local file counts, and a copy held at the backend
  // never fills it in.
  EXPECT_TRUE(read_graph_ids(dir.path())->empty());
}

TEST(SlotLists, MissingDeltaIdsComesFromTheBackendAndIsWrittenLocally) {
  ScratchDir dir;
  ScratchDir remote;
  LocalStorageBackend backend(remote.path());
  // With neither copy present, the list is empty and no local file is created.
  EXPECT_TRUE(read_delta_ids(dir.path(), backend)->empty());
  EXPECT_FALSE(path_exists(dir.file("delta_ids.json")));
  ASSERT_TRUE(backend.put("delta_ids.json", "[\n  5,\n  6\n]").ok());
  // When the list exists only at the backend, it is returned and its exact bytes are copied
  // locally.
  EXPECT_EQ(*read_delta_ids(dir.path(), backend), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(*read_file(dir.file("delta_ids.json")), "[\n  5,\n  6\n]");
  ASSERT_TRUE(write_file(dir.file("delta_ids.json"), "[7]").ok());
  // Once a local file exists, it is read instead of the backend copy.
  EXPECT_EQ(*read_delta_ids(dir.path(), backend), (std::vector<uint32_t>{7}));
}

TEST(SlotLists, PersistWritesOnlyWhatIsDirty) {
  ScratchDir dir;
  ScratchDir remote;
  CountingBackend backend(remote.path());
  SlotList graph{{1, 2}, false};
  SlotList delta{{9}, false};
  const auto snapshot = [] { return small_manifest(); };

  // With nothing dirty and the last argument false, there are no puts and no local files at all.
  ASSERT_TRUE(maybe_persist_state(dir.path(), backend, graph, delta, snapshot, false).ok());
  EXPECT_EQ(backend.puts, 0);
  EXPECT_EQ(*list_dir(dir.path()), std::vector<std::string>{});

  // With the last argument true, the manifest from the snapshot callback is written once at the
  // backend and once locally. Clean lists are still skipped.
  ASSERT_TRUE(maybe_persist_state(dir.path(), backend, graph, delta, snapshot, true).ok());
  EXPECT_EQ(backend.puts, 1);
  EXPECT_EQ(*list_dir(dir.path()), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(*read_file(remote.file("manifest.json")), small_manifest().to_json_pretty());

  graph.dirty = true;
  delta.dirty = true;
  ASSERT_TRUE(maybe_persist_state(dir.path(), backend, graph, delta, snapshot, false).ok());
  // Three more puts follow for the two dirty lists, and both flags are cleared. graph_ids.json
  // lands locally and delta_ids.json at the backend, and the local write leaves no .tmp file
  // behind.
  EXPECT_EQ(backend.puts, 4);
  EXPECT_FALSE(graph.dirty || delta.dirty);
  EXPECT_EQ(*read_file(dir.file("graph_ids.json")), "[\n  1,\n  2\n]");
  EXPECT_EQ(*read_file(remote.file("delta_ids.json")), "[\n  9\n]");
  EXPECT_FALSE(path_exists(dir.file("graph_ids.json.tmp")));
}

TEST(SlotLists, FailedPutKeepsTheListDirtyAndStopsThere) {
  ScratchDir dir;
  ScratchDir remote;
  CountingBackend backend(remote.path());
  SlotList graph{{1}, true};
  SlotList delta{{2}, true};
  backend.fail_puts = true;
  // Since the puts fail, only the first put is attempted. Both lists keep their dirty flags and no
  // local manifest.json appears, so the retry below still writes everything.
  const Status s = maybe_persist_state(dir.path(), backend, graph, delta, [] { return small_manifest(); }, false);
  EXPECT_EQ(s.error().text(), "injected put failure");
  EXPECT_TRUE(graph.dirty);
  EXPECT_TRUE(delta.dirty);
  EXPECT_EQ(backend.puts, 1);
  EXPECT_FALSE(path_exists(dir.file("manifest.json")));
  backend.fail_puts = false;
  ASSERT_TRUE(maybe_persist_state(dir.path(), backend, graph, delta, [] { return small_manifest(); }, false).ok());
  EXPECT_FALSE(graph.dirty || delta.dirty);
}

TEST(SlotLists, BackendRootedAtTheCollectionDirectory) {
  ScratchDir dir;
  LocalStorageBackend backend(dir.path());
  SlotList graph{{1, 2, 3}, true};
  SlotList delta{{}, true};
  // The backend root is the collection directory itself, so both readers find what was persisted.
  // The empty delta list reads back as empty, and the manifest loads equal to the snapshot.
  ASSERT_TRUE(maybe_persist_state(dir.path(), backend, graph, delta, [] { return small_manifest(); }, true).ok());
  EXPECT_EQ(*read_graph_ids(dir.path()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(read_delta_ids(dir.path(), backend)->empty());
  EXPECT_EQ(*Manifest::load(dir.file("manifest.json")), small_manifest());
}

}  // namespace
}  // namespace mivo
