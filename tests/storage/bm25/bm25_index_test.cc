// The BM25 index: posting and length bookkeeping through index, re-index,
// delete and clear; bm25.idx pinned by bytes, round-tripped, dropped on other
// settings, and treated as absent when damaged (including postings out of
// order or without a document, which would otherwise break the binary
// searches and the invariant that every posting has a document length); flush
// writing only after a change and keeping its changes when the write fails.
#include "storage/bm25/bm25_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "bm25_test_util.h"
#include "common/coding.h"
#include "storage/bm25/term_hash.h"

namespace mivo {
namespace {

using bm25_test::plain_config;
using bm25_test::ScratchDir;

// Records a non-fatal failure when the read fails and returns an empty string, so a later byte
// comparison fails cleanly instead of the test stopping here.
std::string read_all(const std::string& path) {
  Result<std::string> r = read_file(path);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// A thin wrapper over write_file that the tests use to plant hand-made or damaged bytes at the
// index path.
Status write_bytes(const std::string& path, const std::string& bytes) { return write_file(path, bytes); }

// An index opened on a missing file starts empty and clean. Flush skips the write until a real
// change has set the dirty flag.
TEST(Bm25Index, OpenWithoutFileIsEmptyAndFlushWritesOnlyAfterAChange) {
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  Bm25Index index = Bm25Index::open(path, AnalyzerConfig());
  EXPECT_TRUE(index.postings().empty());
  EXPECT_TRUE(index.doc_lengths().empty());
  EXPECT_EQ(index.total_length(), 0u);
  EXPECT_EQ(index.recorded_config(), AnalyzerConfig());
  EXPECT_FALSE(index.dirty());

  // Flushing a clean index must not create the file, so opening and closing an unused index leaves
  // the directory as it was.
  ASSERT_TRUE(index.flush().ok());
  EXPECT_FALSE(path_exists(path));
  index.delete_document(4);  // not indexed: no change
  index.clear();             // empty: no change
  ASSERT_TRUE(index.flush().ok());
  EXPECT_FALSE(path_exists(path));

  // The first real change sets dirty. The next flush writes the file, clears the flag and leaves
  // nothing behind at the ".tmp" name beside it.
  index.index_document(4, "hello world");
  EXPECT_TRUE(index.dirty());
  ASSERT_TRUE(index.flush().ok());
  EXPECT_FALSE(index.dirty());
  EXPECT_TRUE(path_exists(path));
  EXPECT_FALSE(path_exists(path + ".tmp"));
}

// Like the collection's other files: mode 0666 before the umask.
TEST(Bm25Index, FlushCreatesTheFileWithMode0666) {
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  Bm25Index index = Bm25Index::open(path, plain_config());
  index.index_document(0, "x");
  // With the umask at zero, the mode on disk is exactly the mode flush asked for. The old mask is
  // restored before any assertion, so a failure here cannot leave umask 0 set for later tests.
  const mode_t old_mask = ::umask(0);
  const Status s = index.flush();
  ::umask(old_mask);
  ASSERT_TRUE(s.ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(Bm25Index, FileBytesOfOneDocument) {
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  Bm25Index index = Bm25Index::open(path, plain_config());
  index.index_document(3, "x");
  ASSERT_TRUE(index.flush().ok());
  // The explicit size 91 is needed because the literal holds NUL bytes, which would end a plain
  // C-string constructor early. It is the 12-byte header (magic plus u64 length) plus the payload:
  // 1 + 12 + 9 + 1 + 8 + 8 + 16 + 16 + 8 = 79.
  const std::string expected(
      "M2BX"
      "\x4f\x00\x00\x00\x00\x00\x00\x00"                       // payload length 79
      "\x01"                                                   // settings follow
      "\x04\x00\x00\x00\x00\x00\x00\x00none"                   // language
      "\x01\x00\x00\x00\x00\x00\x00\x00\x00"                   // stopwords present, none
      "\x01"                                                   // split_on_punctuation
      "\x01\x00\x00\x00\x00\x00\x00\x00"                       // one term
      "\x07\x17\x02\x86\x4c\xf5\x63\xaf"                       // hash of "x"
      "\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00"  // slot 3, tf 1
      "\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00"  // slot 3, length 1
      "\x01\x00\x00\x00\x00\x00\x00\x00",                      // total_length
      91);
  EXPECT_EQ(read_all(path), expected);
}

TEST(Bm25Index, IndexingKeepsPostingsSortedAndCounted) {
  // The empty path gives an index that these tests only work with in memory and never flush.
  Bm25Index index = Bm25Index::open("", plain_config());
  index.index_document(9, "a b a");
  index.index_document(2, "b c");
  index.index_document(5, "b");
  const TermPostingMap& p = index.postings();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p.at(term_hash("a")), (TermPostings{{9, 2}}));
  // Documents arrive as slots 9, 2, 5, yet each posting list comes out ordered by slot.
  EXPECT_EQ(p.at(term_hash("b")), (TermPostings{{2, 1}, {5, 1}, {9, 1}}));
  EXPECT_EQ(p.at(term_hash("c")), (TermPostings{{2, 1}}));
  // Each length counts terms with repeats ("a b a" is 3), and the total is their sum: 3 + 2 + 1 =
  // 6.
  EXPECT_EQ(index.doc_lengths(), (DocLengthMap{{9, 3}, {2, 2}, {5, 1}}));
  EXPECT_EQ(index.total_length(), 6u);

  // Re-indexing replaces the slot's terms and its length.
  index.index_document(9, "c c");
  // Slot 9 becomes "c c". Term a held only slot 9, so its entry goes entirely. b drops slot 9, c
  // gains {9, 2}, and the total moves from 6 to 6 - 3 + 2 = 5.
  EXPECT_EQ(p.count(term_hash("a")), 0u);
  EXPECT_EQ(p.at(term_hash("b")), (TermPostings{{2, 1}, {5, 1}}));
  EXPECT_EQ(p.at(term_hash("c")), (TermPostings{{2, 1}, {9, 2}}));
  EXPECT_EQ(index.total_length(), 5u);

  // A text without terms removes the slot altogether.
  index.index_document(2, " ... ");
  // Slot 2 is removed from the lengths and from c's list, so the total falls from 5 to 5 - 2 = 3.
  EXPECT_EQ(index.doc_lengths(), (DocLengthMap{{9, 2}, {5, 1}}));
  EXPECT_EQ(p.at(term_hash("c")), (TermPostings{{9, 2}}));
  EXPECT_EQ(index.total_length(), 3u);

  // Slot 5 was b's last posting, so the whole term entry goes, and the total falls from 3 to 3 - 1
  // = 2.
  index.delete_document(5);
  EXPECT_EQ(p.count(term_hash("b")), 0u);
  EXPECT_EQ(index.total_length(), 2u);

  index.clear();
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(index.doc_lengths().empty());
  EXPECT_EQ(index.total_length(), 0u);
  // clear drops the data but keeps the configuration the index was opened with.
  EXPECT_EQ(index.recorded_config(), plain_config());
}

TEST(Bm25Index, BatchesEqualOneCallPerDocument) {
  const std::vector<std::pair<uint32_t, std::string>> docs = {
      {4, "a b"}, {1, "b c c"}, {7, "a"}, {4, "c d"}, {2, " ... "}, {9, "d e a"}, {3, "e"}};
  // Enough documents that the batch analyses them on the worker pool.
  const std::vector<std::pair<uint32_t, std::string>> many = [&docs] {
    std::vector<std::pair<uint32_t, std::string>> out = docs;
    // Adds 600 more slots (100 to 699), drawing on 13 distinct "w" terms plus the shared "a",
    // which gives "a" a long posting list.
    for (uint32_t slot = 100; slot < 700; ++slot) out.emplace_back(slot, "w" + std::to_string(slot % 13) + " a");
    return out;
  }();
  for (const auto* list : {&docs, &many}) {
    Bm25Index one = Bm25Index::open("", plain_config());
    Bm25Index batch = Bm25Index::open("", plain_config());
    std::vector<std::pair<uint32_t, std::string_view>> views;
    for (const auto& [slot, text] : *list) {
      // The list indexes slot 4 twice and ends with "c d". One-by-one indexing keeps the later
      // text, so the batch must apply entries in list order too. Slot 2's " ... " yields no
      // document in either index.
      one.index_document(slot, text);
      views.emplace_back(slot, text);
    }
    batch.index_documents(views);
    EXPECT_EQ(batch.postings(), one.postings());
    EXPECT_EQ(batch.doc_lengths(), one.doc_lengths());
    EXPECT_EQ(batch.total_length(), one.total_length());

    const std::vector<uint32_t> gone = {9, 1, 5, 100, 1, 4};  // 5 has no document; 1 twice
    for (const uint32_t slot : gone) one.delete_document(slot);
    // The batch delete has to accept a slot without a document and a repeated slot just as the
    // looped single deletes do.
    batch.delete_documents(gone);
    EXPECT_EQ(batch.postings(), one.postings());
    EXPECT_EQ(batch.doc_lengths(), one.doc_lengths());
    EXPECT_EQ(batch.total_length(), one.total_length());
  }
}

TEST(Bm25Index, EqualIndexesWriteEqualFiles) {
  // The same documents indexed in another order, with other documents come
  // and gone in between, leave the maps filled in another order: the file
  // must not show it.
  ScratchDir dir;
  std::vector<std::string> files;
  for (const bool reversed : {false, true}) {
    std::vector<std::pair<uint32_t, std::string>> docs;
    // slot * 7 % 23 spreads the 60 documents over 23 rare terms, and every document also carries
    // "common".
    for (uint32_t slot = 0; slot < 60; ++slot) docs.emplace_back(slot, "t" + std::to_string(slot * 7 % 23) + " common");
    if (reversed) std::reverse(docs.begin(), docs.end());
    const std::string path = dir.file(reversed ? "b.idx" : "a.idx");
    Bm25Index index = Bm25Index::open(path, plain_config());
    // Slot 500 and its extra terms exist only briefly in the reversed run. Writing equal bytes
    // therefore requires the encoder to order terms and slots itself, not follow how the maps
    // happen to be filled.
    if (reversed) index.index_document(500, "gone t3 x y z");
    for (const auto& [slot, text] : docs) index.index_document(slot, text);
    if (reversed) index.delete_document(500);
    ASSERT_TRUE(index.flush().ok());
    files.push_back(read_all(path));
  }
  EXPECT_EQ(files[0], files[1]);
}

TEST(Bm25Index, StopWordsDoNotCountInTheLength) {
  // The default configuration drops "the" and "and", so "The cat and the dog" has length 2 and
  // stop words are matched regardless of case.
  Bm25Index index = Bm25Index::open("", AnalyzerConfig());
  index.index_document(0, "The cat and the dog");
  EXPECT_EQ(index.doc_lengths().at(0), 2u);
  // A text made only of stop words is treated like one with no terms: the slot gets no length
  // entry.
  index.index_document(1, "the and of");
  EXPECT_EQ(index.doc_lengths().count(1), 0u);
}

TEST(Bm25Index, RoundTripKeepsEverything) {
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  AnalyzerConfig config;
  config.stopwords = std::vector<std::string>{"lazy", "the"};
  Bm25Index index = Bm25Index::open(path, config);
  index.index_document(0, "The quick brown fox");
  index.index_document(7, "jumps over the lazy dog");
  index.index_document(3, "quick quick dogs jumping");
  ASSERT_TRUE(index.flush().ok());

  // A freshly loaded index must match the written one exactly, and it counts as clean because
  // nothing differs from the disk.
  const Bm25Index again = Bm25Index::open(path, config);
  EXPECT_EQ(again.postings(), index.postings());
  EXPECT_EQ(again.doc_lengths(), index.doc_lengths());
  EXPECT_EQ(again.total_length(), index.total_length());
  EXPECT_FALSE(again.dirty());
}

TEST(Bm25Index, OtherSettingsStartEmpty) {
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  AnalyzerConfig recorded;
  recorded.stopwords = std::vector<std::string>{"a", "b"};
  {
    Bm25Index index = Bm25Index::open(path, recorded);
    index.index_document(1, "running dogs");
    ASSERT_TRUE(index.flush().ok());
  }
  struct Case {
    const char* name;
    std::function<void(AnalyzerConfig&)> change;
  };
  // Each case changes a single setting. Language is compared as an exact string, stop word order
  // matters, and an absent stop word list differs from a present one.
  const Case cases[] = {
      {"french", [](AnalyzerConfig& c) { c.language = "french"; }},
      {"capital E", [](AnalyzerConfig& c) { c.language = "English"; }},
      {"stop words reordered", [](AnalyzerConfig& c) { c.stopwords = std::vector<std::string>{"b", "a"}; }},
      {"stop words absent", [](AnalyzerConfig& c) { c.stopwords.reset(); }},
      {"white-space splitting", [](AnalyzerConfig& c) { c.split_on_punctuation = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzerConfig config = recorded;
    c.change(config);
    const Bm25Index index = Bm25Index::open(path, config);
    EXPECT_TRUE(index.doc_lengths().empty());
    EXPECT_TRUE(index.postings().empty());
    // recorded_config reports the configuration passed to open, not the file's. Because the index
    // is not dirty, a flush would leave the stored file alone.
    EXPECT_EQ(index.recorded_config(), config);
    EXPECT_FALSE(index.dirty());
  }
  // Opening with other settings neither deletes nor rewrites the file: the original configuration
  // still loads its one document.
  EXPECT_EQ(Bm25Index::open(path, recorded).doc_lengths().size(), 1u);
}

TEST(Bm25Index, FileWithoutSettingsCountsAsPlain) {
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  // Settings tag 0 is followed by one term with one posting (slot 2, tf 1), one length entry (slot
  // 2, length 1) and a total of 1.
  std::string payload;
  put_u8(payload, 0);  // no settings recorded
  put_u64(payload, 1);
  put_u64(payload, term_hash("x"));
  put_u64(payload, 1);
  put_u32(payload, 2);
  put_u32(payload, 1);
  put_u64(payload, 1);
  put_u32(payload, 2);
  put_u32(payload, 1);
  put_u64(payload, 1);
  std::string file = "M2BX";
  put_u64(file, payload.size());
  ASSERT_TRUE(write_bytes(path, file + payload).ok());

  // A file without settings loads only under plain_config. By the byte-level test, that
  // configuration is language "none", an empty stop word list that is present, and punctuation
  // splitting. Removing the list or using the defaults discards the file.
  EXPECT_EQ(Bm25Index::open(path, plain_config()).doc_lengths().size(), 1u);
  AnalyzerConfig absent_stopwords = plain_config();
  absent_stopwords.stopwords.reset();
  EXPECT_TRUE(Bm25Index::open(path, absent_stopwords).doc_lengths().empty());
  EXPECT_TRUE(Bm25Index::open(path, AnalyzerConfig()).doc_lengths().empty());
}

TEST(Bm25Index, DecodeErrorTexts) {
  // good encodes an empty index under plain_config, giving a baseline whose header and payload
  // lengths agree.
  const std::string good = encode_bm25_file(plain_config(), {}, {}, 0);
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  std::string short_by_one = good.substr(0, good.size() - 1);
  const Case cases[] = {
      {"too short", "M2BX\x01", "invalid bm25 idx magic"},
      {"other magic", "M2BY" + good.substr(4), "invalid bm25 idx magic"},
      {"header length one more than the payload", short_by_one,
       "bm25 idx payload length mismatch: header says " + std::to_string(good.size() - 12) + ", file has " +
           std::to_string(good.size() - 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bm25FileContents> r = decode_bm25_file(c.bytes);
    ASSERT_FALSE(r.ok());
    // These are the exact error texts. The length mismatch reports the header's payload length and
    // the bytes actually present after the 12-byte header.
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// A damaged file opens as an empty index without any report, the file stays,
// and the slots it held can be indexed afresh without tripping an invariant.
TEST(Bm25Index, DamagedFileOpensEmpty) {
  const AnalyzerConfig config = plain_config();
  // One term x posted in slots 1 and 4, with matching lengths and a stored total of 3. Every case
  // below is a small departure from this valid file.
  const std::string good = encode_bm25_file(config, TermPostingMap{{term_hash("x"), {{1, 1}, {4, 2}}}},
                                            DocLengthMap{{1, 1}, {4, 2}}, 3);
  auto with_maps = [&](TermPostingMap postings, DocLengthMap lengths) {
    return encode_bm25_file(config, postings, lengths, 3);
  };
  auto patched = [&](size_t at, char byte) {
    std::string b = good;
    b[at] = byte;
    return b;
  };
  auto with_header_length = [&](uint64_t len) {
    std::string b = good;
    store_u64(b.data() + 4, len);
    return b;
  };
  // Offsets in `good`: 12 settings tag, 13 language length, 21 "none",
  // 25 stopwords tag, 26 count, 34 split byte, 35 term count.
  const uint64_t x = term_hash("x");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The two "beyond the payload" cases patch the most significant byte of a little-endian u64: the
  // language length spans offsets 13 to 20 and the term count spans 35 to 42.
  const Case cases[] = {
      {"empty file", ""},
      {"header only, empty payload", with_header_length(0).substr(0, 12)},
      {"header length one less than the payload", with_header_length(good.size() - 13)},
      {"header length one more than the payload", with_header_length(good.size() - 11)},
      {"wrong magic", patched(0, 'X')},
      {"payload cut short", with_header_length(good.size() - 13).substr(0, good.size() - 1)},
      {"settings tag 2", patched(12, '\x02')},
      {"stopwords tag 2", patched(25, '\x02')},
      {"split byte 2", patched(34, '\x02')},
      {"language not UTF-8", patched(21, '\xff')},
      {"language length beyond the payload", patched(20, '\x7f')},
      {"term count beyond the payload", patched(42, '\x10')},
      {"postings out of order", with_maps({{x, {{4, 1}, {1, 1}}}}, {{1, 1}, {4, 2}})},
      {"slot twice in a list", with_maps({{x, {{1, 1}, {1, 1}}}}, {{1, 1}})},
      {"posting of a slot without length", with_maps({{x, {{1, 1}, {9, 1}}}}, {{1, 1}, {4, 2}})},
      {"tf 0", with_maps({{x, {{1, 0}}}}, {{1, 1}})},
      {"tf above the document length", with_maps({{x, {{1, 3}}}}, {{1, 2}})},
      {"empty posting list", with_maps({{x, {}}}, {{1, 1}})},
      {"document of length 0", with_maps({{x, {{1, 1}}}}, {{1, 1}, {2, 0}})},
  };
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  ASSERT_TRUE(decode_bm25_file(good).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_bm25_file(c.bytes).ok());
    // The same bytes are also loaded through open, which must swallow the decode error rather than
    // report it.
    ASSERT_TRUE(write_bytes(path, c.bytes).ok());
    Bm25Index index = Bm25Index::open(path, config);
    EXPECT_TRUE(index.postings().empty());
    EXPECT_TRUE(index.doc_lengths().empty());
    EXPECT_EQ(index.total_length(), 0u);
    EXPECT_FALSE(index.dirty());
    // The damaged file is left on disk unchanged. Only a later flush after a change would replace
    // it.
    EXPECT_EQ(read_all(path), c.bytes);
    for (uint32_t slot : {1u, 4u, 9u}) index.index_document(slot, "x y");
    // Slots the damaged file mentioned index like new ones, and x's list stays sorted and free of
    // repeats.
    EXPECT_EQ(index.postings().at(x), (TermPostings{{1, 1}, {4, 1}, {9, 1}}));
  }
}

TEST(Bm25Index, LaterEntriesWinAndStoredTotalIsKept) {
  ScratchDir dir;
  const std::string path = dir.file("bm25.idx");
  std::string payload;
  // These settings match plain_config: language "none", a present but empty stop word list, and
  // punctuation splitting on.
  put_u8(payload, 1);
  put_string(payload, "none");
  put_u8(payload, 1);
  put_u64(payload, 0);
  put_u8(payload, 1);
  put_u64(payload, 2);  // the same term twice: the second list counts
  for (uint32_t slot : {5u, 6u}) {
    put_u64(payload, term_hash("x"));
    put_u64(payload, 1);
    put_u32(payload, slot);
    put_u32(payload, 1);
  }
  put_u64(payload, 3);  // slot 6 twice: the second length counts
  for (auto [slot, len] : {std::pair{5u, 1u}, std::pair{6u, 9u}, std::pair{6u, 4u}}) {
    put_u32(payload, slot);
    put_u32(payload, len);
  }
  put_u64(payload, 2);  // smaller than the lengths add up to
  // Bytes inside the declared payload but past the last field do not make the file invalid.
  payload += "trailing bytes are ignored";
  std::string file = "M2BX";
  put_u64(file, payload.size());
  ASSERT_TRUE(write_bytes(path, file + payload).ok());

  Bm25Index index = Bm25Index::open(path, plain_config());
  // x's second list replaces the first instead of merging with it, so slot 5 has no posting
  // although it keeps a length.
  EXPECT_EQ(index.postings(), (TermPostingMap{{term_hash("x"), {{6, 1}}}}));
  EXPECT_EQ(index.doc_lengths(), (DocLengthMap{{5, 1}, {6, 4}}));
  // The stored total is taken as written, not recomputed from the lengths (which would give 5).
  EXPECT_EQ(index.total_length(), 2u);
  // Removing a document longer than the stored total floors it at 0.
  index.delete_document(6);
  // Subtracting slot 6's length of 4 from a total of 2 is clamped at 0 rather than wrapping around
  // as unsigned.
  EXPECT_EQ(index.total_length(), 0u);
}

TEST(Bm25Index, FailedFlushKeepsTheChangesForTheNextOne) {
  ScratchDir dir;
  // A regular file named "sub" stands where the index's parent directory is expected, so the write
  // fails with ENOTDIR.
  const std::string blocker = dir.file("sub");
  ASSERT_TRUE(write_bytes(blocker, "a file where a directory should be").ok());
  const std::string path = join_path(blocker, "bm25.idx");
  Bm25Index index = Bm25Index::open(path, plain_config());
  index.index_document(0, "x");
  const Status s = index.flush();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Not a directory (os error 20)");
  // The failed write leaves the index dirty, so its changes are not lost and will be written by a
  // later flush.
  EXPECT_TRUE(index.dirty());

  ASSERT_TRUE(remove_file_if_exists(blocker).ok());
  // With the blocking file gone, the retry is expected to succeed, clear dirty and store the
  // change kept from before.
  ASSERT_TRUE(index.flush().ok());
  EXPECT_FALSE(index.dirty());
  EXPECT_EQ(Bm25Index::open(path, plain_config()).doc_lengths().size(), 1u);
}

}  // namespace
}  // namespace mivo
