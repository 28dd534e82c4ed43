// The store's entries kept as file text after open: the quick object check
// never vouches for a text the parser refuses, open still fails on the first
// bad entry with the parser's words, changes (logged and replayed, or
// flushed beside the text form) read back with the snapshot's entries, and
// readers running side by side all see the same whole entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/coding.h"
#include "metadata_test_util.h"
#include "storage/metadata/metadata_files.h"
#include "storage/metadata/metadata_json.h"
#include "storage/metadata/metadata_store.h"
#include "temp_dir.h"

namespace mivo {
namespace {

using testing::meta;
using testing::TempDir;

// A "M2S2" metadata.bin holding `texts` for slots 0, 1, 2, ...
std::string snapshot_of(const std::vector<std::string>& texts) {
  std::string out = "M2S2";
  put_u64(out, texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    put_u32(out, static_cast<uint32_t>(i));
    put_u32(out, static_cast<uint32_t>(texts[i].size()));
    out += texts[i];
  }
  return out;
}

std::string dump_of(const MetadataEntries& entries) {
  std::map<uint32_t, std::string> sorted;
  for (const auto& [slot, m] : entries) {
    std::map<std::string, std::string> members;
    for (const auto& [k, v] : m.properties) members[k] = v.dump();
    std::string line;
    for (const auto& [k, v] : members) line += k + "=" + v + " ";
    sorted[slot] = line + (m.document ? "doc:" + *m.document : "nodoc");
  }
  std::string out;
  for (const auto& [slot, line] : sorted) out += std::to_string(slot) + ": " + line + "\n";
  return out;
}

// Every non-empty list of an index by field and key (a change leaves
// emptied lists in place until the next build).
std::map<std::string, PostingList> lists_of(const MetadataIndex& index) {
  std::map<std::string, PostingList> out;
  for (const auto& [field, keys] : index.values) {
    for (const auto& [key, list] : keys) {
      if (!list.empty()) out["v " + field + " " + key] = list;
    }
  }
  for (const auto& [field, ordered] : index.numbers) {
    for (const auto& [key, list] : ordered) {
      if (!list.empty()) out["n " + field + " " + std::to_string(key)] = list;
    }
  }
  return out;
}

TEST(PlainJsonObject, VouchesOnlyForWhatTheParserReads) {
  struct Case {
    const char* text;
    bool plain;
    bool empty;
  };
  const Case cases[] = {
      {"{}", true, true},
      {R"({"a":1,"b":-2.5,"c":"x","d":[true,false,null],"e":{"f":[]}})", true, false},
      {R"({"a":0,"b":-0,"c":0.25})", true, false},
      {R"({"a":1,"a":2})", true, false},
      {"{ }", false, false},             // white space: parsed to learn
      {R"({"a":"\n"})", false, false},   // escape
      {R"({"a":"é"})", false, false},    // beyond ASCII
      {R"({"a":1e5})", false, false},    // exponent
      {R"({"a":01})", false, false},     // refused by the parser too
      {R"({"a":1.})", false, false},
      {R"({"a":-})", false, false},
      {R"({"a":tru})", false, false},
      {R"({"a":1,})", false, false},
      {R"({1:2})", false, false},
      {R"({"a":1}x)", false, false},
      {R"({"a":1)", false, false},
      {"[]", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    bool empty = !c.empty;
    EXPECT_EQ(is_plain_json_object(c.text, empty), c.plain) << c.text;
    if (c.plain) {
      EXPECT_EQ(empty, c.empty) << c.text;
      Result<MetadataProperties> parsed = properties_from_json(c.text);
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed->empty(), c.empty) << c.text;
    }
  }
  // Nesting: plain well below the parser's limit, never near it.
  std::string deep = R"({"a":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  bool empty = false;
  EXPECT_FALSE(is_plain_json_object(deep, empty));
}

// Random mutations of plain texts: whatever the check vouches for parses, to
// an object whose emptiness it told.
TEST(PlainJsonObject, NeverVouchesForARefusedMutation) {
  const std::string seeds[] = {
      R"({"cat":"c42","price":12.5,"year":2001,"active":true,"info":{"brand":"b7"}})",
      R"({"a":[1,[2,[3,{"b":null}]]],"c":-0.0})",
      "{}",
  };
  const std::string alphabet = R"({}[]":,-.0123456789eEtrufalsn x\)";
  std::mt19937 rng(11);
  size_t vouched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[static_cast<size_t>(round) % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    bool empty = false;
    if (!is_plain_json_object(text, empty)) continue;
    ++vouched;
    Result<MetadataProperties> parsed = properties_from_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed->empty(), empty) << text;
  }
  EXPECT_GT(vouched, 100u);
}

TEST(UnparsedEntries, OpenStillFailsOnTheFirstBadEntryWithTheParsersWords) {
  TempDir dir;
  // The first entry is plain, the second needs the parser and fails, the
  // third fails the quick check only.
  const std::string bytes = snapshot_of({R"({"a":1})", R"({"b": 01})", R"({"c":1e5})"});
  ASSERT_TRUE(write_file(dir.file("metadata.bin"), bytes).ok());
  Result<MetadataStore> s = MetadataStore::open(dir.file("metadata.bin"));
  ASSERT_FALSE(s.ok());
  // The words of a parse of every entry, which open did before it kept them
  // as text.
  MetadataEntries parsed;
  const Status eager = decode_snapshot(bytes, dir.file("metadata.bin"), parsed);
  ASSERT_FALSE(eager.ok());
  EXPECT_EQ(s.error().text(), eager.error().text());
  EXPECT_NE(s.error().text().find("at line 1 column"), std::string::npos) << s.error().text();
}

TEST(UnparsedEntries, ReadsAfterLaterChangesSeeTheSnapshot) {
  TempDir dir;
  {
    Result<MetadataStore> s = MetadataStore::open(dir.file("metadata.bin"));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->put(0, meta(R"({"a":1})", "zero")).ok());
    ASSERT_TRUE(s->put(1, meta(R"({"b": "x y"})")).ok());
    ASSERT_TRUE(s->put(2, meta(R"({"c":"é","d":1e5})")).ok());
    ASSERT_TRUE(s->put(3, meta("{}", "three")).ok());
    ASSERT_TRUE(s->flush().ok());
  }
  const std::string all = "0: a=1 doc:zero\n1: b=\"x y\" nodoc\n2: c=\"é\" d=100000.0 nodoc\n3: doc:three\n";
  struct Step {
    const char* name;
    std::function<void(MetadataStore&)> change;
    std::string want;
    bool only_adds;  // the log names no slot of the snapshot
  };
  const Step steps[] = {
      {"nothing", [](MetadataStore&) {}, all, true},
      {"put of a new slot",
       [](MetadataStore& s) { ASSERT_TRUE(s.put(9, meta(R"({"z":true})")).ok()); },
       all + "9: z=true nodoc\n", true},
      {"put over a stored slot",
       [](MetadataStore& s) { ASSERT_TRUE(s.put(1, meta(R"({"b":2})", "new")).ok()); },
       "0: a=1 doc:zero\n1: b=2 doc:new\n2: c=\"é\" d=100000.0 nodoc\n3: doc:three\n", false},
      {"delete of a stored slot", [](MetadataStore& s) { ASSERT_TRUE(s.delete_slot(0).ok()); },
       "1: b=\"x y\" nodoc\n2: c=\"é\" d=100000.0 nodoc\n3: doc:three\n", false},
      {"put and delete of new slots, then a put over a stored slot",
       [](MetadataStore& s) {
         ASSERT_TRUE(s.put(7, meta(R"({"q":1})")).ok());
         ASSERT_TRUE(s.put(8, meta(R"({"q":2})")).ok());
         ASSERT_TRUE(s.delete_slot(7).ok());
         ASSERT_TRUE(s.put(3, meta(R"({"q":3})")).ok());
       },
       "0: a=1 doc:zero\n1: b=\"x y\" nodoc\n2: c=\"é\" d=100000.0 nodoc\n3: q=3 nodoc\n8: q=2 nodoc\n", false},
      {"puts of new slots only",
       [](MetadataStore& s) {
         ASSERT_TRUE(s.put(7, meta(R"({"q":1})")).ok());
         ASSERT_TRUE(s.put(8, meta(R"({"q":2})", "eight")).ok());
       },
       all + "7: q=1 nodoc\n8: q=2 doc:eight\n", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Result<MetadataStore> s = MetadataStore::open(dir.file("metadata.bin"));
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->entries_unparsed());
    step.change(*s);
    {
      // As after a kill: the change is only in metadata.wal, replayed over
      // the text form.
      Result<MetadataStore> replayed = MetadataStore::open(dir.file("metadata.bin"));
      ASSERT_TRUE(replayed.ok());
      EXPECT_EQ(replayed->entries_unparsed(), step.only_adds);
      EXPECT_EQ(dump_of(replayed->entries()), step.want);
      EXPECT_EQ(lists_of(replayed->index()), lists_of(MetadataIndex::build(replayed->entries())));
    }
    // A search's few hits are read from the text form slot by slot, as the
    // parsed entries give them, and leave the rest unparsed.
    {
      const std::vector<uint32_t> slots = {0, 1, 2, 3, 4, 7, 8, 9};
      const std::unordered_map<uint32_t, VectorMetadata> fetched = s->fetch_results(slots);
      MetadataEntries got(fetched.begin(), fetched.end());
      EXPECT_EQ(dump_of(got), step.want);
      for (const uint32_t slot : slots) {
        const std::optional<VectorMetadata> one = s->get(slot);
        EXPECT_EQ(one.has_value(), got.count(slot) == 1) << slot;
      }
      EXPECT_EQ(s->entries_unparsed(), step.only_adds);
    }
    // The change reaches the files (written from both forms while no change
    // named a slot of the snapshot), and a reopen reads the same.
    ASSERT_TRUE(s->flush().ok());
    EXPECT_EQ(s->entries_unparsed(), step.only_adds);
    Result<MetadataStore> again = MetadataStore::open(dir.file("metadata.bin"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dump_of(again->entries()), step.want);
    EXPECT_EQ(lists_of(again->index()), lists_of(MetadataIndex::build(again->entries())));
    // The count and the documents, taken without parsing, are the entries'.
    EXPECT_EQ(s->size(), static_cast<size_t>(std::count(step.want.begin(), step.want.end(), '\n')));
    std::map<uint32_t, std::string> walked;
    s->for_each_document([&walked](uint32_t slot, std::string_view d) { walked.emplace(slot, d); });
    EXPECT_EQ(s->entries_unparsed(), step.only_adds);
    std::map<uint32_t, std::string> stored;
    for (const auto& [slot, m] : again->entries()) {
      if (m.document) stored.emplace(slot, *m.document);
    }
    EXPECT_EQ(walked, stored);
    EXPECT_EQ(dump_of(s->entries()), step.want);
    EXPECT_FALSE(s->entries_unparsed());
    EXPECT_EQ(lists_of(s->index()), lists_of(MetadataIndex::build(s->entries())));
    // Back to the first contents for the next step.
    *s = std::move(again).value();
    ASSERT_TRUE(s->remap_slots([] {
                   MetadataEntries e;
                   e.emplace(0, meta(R"({"a":1})", "zero"));
                   e.emplace(1, meta(R"({"b": "x y"})"));
                   e.emplace(2, meta(R"({"c":"é","d":1e5})"));
                   e.emplace(3, meta("{}", "three"));
                   return e;
                 }())
                    .ok());
    ASSERT_TRUE(s->flush().ok());
  }
}

TEST(UnparsedEntries, ReadersSideBySideSeeTheSameWholeEntries) {
  TempDir dir;
  constexpr uint32_t kSlots = 20000;
  {
    Result<MetadataStore> s = MetadataStore::open(dir.file("metadata.bin"));
    ASSERT_TRUE(s.ok());
    std::vector<VectorMetadata> rows;
    for (uint32_t i = 0; i < kSlots; ++i) {
      rows.push_back(meta(R"({"n":)" + std::to_string(i) + "}", i % 3 == 0 ? "d" + std::to_string(i) : ""));
      if (i % 3 != 0) rows.back().document.reset();
    }
    std::vector<std::pair<uint32_t, const VectorMetadata*>> batch;
    for (uint32_t i = 0; i < kSlots; ++i) batch.emplace_back(i, &rows[i]);
    ASSERT_TRUE(s->put_batch(batch).ok());
    ASSERT_TRUE(s->flush().ok());
  }
  for (int round = 0; round < 4; ++round) {
    Result<MetadataStore> s = MetadataStore::open(dir.file("metadata.bin"));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->entries_unparsed());
    const MetadataStore& store = *s;
    std::vector<std::string> failures(8);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < failures.size(); ++t) {
      readers.emplace_back([&store, &failures, t] {
        const uint32_t slot = static_cast<uint32_t>(t * 997 % kSlots);
        std::string& failure = failures[t];
        switch (t % 4) {
          case 0:
            if (store.size() != kSlots) failure = "size";
            break;
          case 1: {
            const std::optional<VectorMetadata> m = store.get(slot);
            if (!m || m->properties.at("n") != slot) failure = "get";
            break;
          }
          case 2: {
            const uint32_t slots[] = {slot, slot + 1};
            const auto views = store.get_many(slots);
            if (views.size() != 2 || views.at(slot)->at("n") != slot) failure = "get_many";
            break;
          }
          default: {
            const auto& e = store.entries();
            const auto it = e.find(slot);
            if (e.size() != kSlots || it == e.end() || (slot % 3 == 0) != it->second.document.has_value()) {
              failure = "entries";
            }
          }
        }
      });
    }
    for (std::thread& r : readers) r.join();
    for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], "") << "reader " << t;
    EXPECT_FALSE(s->entries_unparsed());
  }
}

}  // namespace
}  // namespace mivo
