// Mutation fuzzing of the four metadata loaders (metadata.bin,
// metadata.docs.zst, metadata.wal, metadata.idx): from small valid files, bit
// flips, truncations, splices, inflated lengths and random tails. Each input
// must load or be refused cleanly; the sanitizer build judges memory safety.
// A failure names its loader and round.
#include <gtest/gtest.h>

#include <random>

#include "common/coding.h"
#include "metadata_test_util.h"
#include "storage/metadata/metadata_files.h"
#include "storage/metadata/metadata_index.h"
#include "storage/metadata/metadata_index_file.h"

namespace mivo {
namespace {

using testing::meta;

// Layout: magic, u64 record count, then for each record a u32 slot, a u32 text length and the JSON
// text. Slots are written out of order (1, 7, 2), and the file must still load.
std::string snapshot_file() {
  std::string f = "M2S2";
  put_u64(f, 3);
  for (const auto& [slot, text] : {std::pair<uint32_t, std::string>{1, R"({"a":1,"b":[1.5,"x"]})"},
                                   {7, R"({"c":{"d":null},"e":-3})"},
                                   {2, R"({"s":"\u00e9\n"})"}}) {
    put_u32(f, slot);
    put_u32(f, static_cast<uint32_t>(text.size()));
    f += text;
  }
  return f;
}

// The older layout wraps properties and document in one JSON object per record.
std::string old_snapshot_file() {
  const std::string text = R"({"properties":{"a":[1,{"b":null}]},"document":"d\u00e9"})";
  std::string f = "M2S1";
  put_u64(f, 1);
  put_u32(f, 4);
  put_u32(f, static_cast<uint32_t>(text.size()));
  return f + text;
}

// Layout: magic, u64 record count, then for each record a u32 slot, a u32 length and the document
// bytes. The lengths 5 and 4 match the bytes that follow.
std::string docs_block() {
  std::string b = "M2D1";
  put_u64(b, 2);
  put_u32(b, 1);
  put_u32(b, 5);
  b += "hello";
  put_u32(b, 9);
  put_u32(b, 4);
  b += "\xc3\xa9te";  // a two-byte character for mutations to break
  return b;
}

// Covers a put without a document, a put with one, a delete of an earlier put, and a put with an
// empty document, so absent and empty documents are distinct records.
std::string wal_file() {
  std::string w = "M2WA";
  append_wal_put(w, 1, R"({"a":1})", std::nullopt);
  append_wal_put(w, 2, R"({"b":[true,false]})", std::string("doc"));
  append_wal_delete(w, 1);
  append_wal_put(w, 3, "{}", std::string(""));
  return w;
}

std::string index_file() {
  MetadataEntries entries;
  entries[0] = meta(R"({"x": 1, "s": "a"})");
  entries[3] = meta(R"({"x": 2.5, "s": "b", "n": null})");
  entries[5] = meta(R"({"x": -1, "t": true})");
  MetadataIndex index = MetadataIndex::build(entries);
  // Adds an empty posting list under field "s", like the lists that updates leave behind, so the
  // encoder and decoder see one.
  index.values["s"]["s:gone"] = {};
  return encode_metadata_index(index);
}

void mutate(std::string& bytes, std::mt19937_64& rng) {
  // One to four edits are applied in turn. Each reads the current size, so later edits see the
  // effect of earlier ones.
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t n = bytes.size();
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (n > 0) bytes[rng() % n] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // truncate
        // rng() % n lies in 0..n-1, so a non-empty input always loses at least one byte.
        bytes.resize(n == 0 ? 0 : rng() % n);
        break;
      case 2: {  // splice a copy of one range elsewhere
        if (n == 0) break;
        const size_t from = rng() % n;
        // len ranges over 0..n-from, so the piece stays inside the bytes. The insert point may be
        // anywhere, including the end.
        const size_t len = rng() % (n - from + 1);
        const std::string piece = bytes.substr(from, len);
        bytes.insert(rng() % (bytes.size() + 1), piece);
        break;
      }
      case 3: {  // inflate a 32-bit length
        if (n < 4) break;
        // The offset is at most n-4, so all four written bytes stay in range. One of the values is
        // the file's own size.
        const uint32_t big[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000u, static_cast<uint32_t>(n)};
        store_u32(bytes.data() + rng() % (n - 3), big[rng() % 4]);
        break;
      }
      case 4: {  // inflate a 64-bit count
        if (n < 8) break;
        const uint64_t big[] = {~0ull, 1ull << 62, 1ull << 32, n};
        // The offset is at most n-8, keeping the eight written bytes in range.
        store_u64(bytes.data() + rng() % (n - 7), big[rng() % 4]);
        break;
      }
      default:  // random tail
        // Appends 0 to 15 random bytes.
        for (size_t i = rng() % 16; i > 0; --i) bytes.push_back(static_cast<char>(rng()));
        break;
    }
  }
}

struct Loader {
  const char* name;
  std::string (*good)();
  // Whether the bytes load; must never crash.
  bool (*load)(const std::string& bytes);
  // When false, prefixes are only loaded, not judged.
  bool prefixes_fail;  // every proper prefix is refused
};

bool load_snapshot(const std::string& bytes) {
  MetadataEntries entries;
  return decode_snapshot(bytes, "metadata.bin", entries).ok();
}

bool load_docs(const std::string& bytes) {
  // Two stages: unwrap the file into a block, then decode the block. Failure at either stage
  // counts as a refusal.
  Result<std::string> block = docs_block_from_file(bytes, "metadata.docs.zst");
  if (!block.ok()) return false;
  MetadataEntries entries;
  return decode_docs_block(*block, "metadata.docs.zst", entries).ok();
}

bool load_wal(const std::string& bytes) {
  MetadataEntries entries;
  return replay_wal(bytes, entries).ok();
}

bool load_index(const std::string& bytes) { return decode_metadata_index(bytes).has_value(); }

// Magic, then a single zero byte, then the raw block unchanged.
std::string stored_docs() { return std::string("M2DZ") + '\0' + docs_block(); }
std::string zstd_docs() {
  // The block is padded with 9000 zero bytes before encoding. If encoding fails, the empty string
  // returned makes the good-file assertion fail.
  Result<std::string> f = encode_docs_file(docs_block() + std::string(9000, '\0'));
  return f.ok() ? *f : std::string();
}

const Loader kLoaders[] = {
    {"metadata.bin", snapshot_file, load_snapshot, true},
    {"metadata.bin old layout", old_snapshot_file, load_snapshot, true},
    {"metadata.docs.zst stored", stored_docs, load_docs, true},
    {"metadata.docs.zst zstd", zstd_docs, load_docs, false},
    {"metadata.wal", wal_file, load_wal, false},
    {"metadata.idx", index_file, load_index, true},
};

TEST(MetadataLoadersFuzz, GoodFilesLoadAndPrefixesFailCleanly) {
  for (const Loader& l : kLoaders) {
    SCOPED_TRACE(l.name);
    const std::string good = l.good();
    // A loader that refuses its own good file stops the test at once, before its prefixes or any
    // later loader are tried.
    ASSERT_TRUE(l.load(good));
    // Lengths 0..size-1 cover every proper prefix, including the empty input.
    for (size_t len = 0; len < good.size(); ++len) {
      const bool ok = l.load(good.substr(0, len));
      if (l.prefixes_fail) {
        EXPECT_FALSE(ok) << "len=" << len;
      }
    }
  }
}

TEST(MetadataLoadersFuzz, MutatedFilesNeverCrash) {
  for (const Loader& l : kLoaders) {
    const std::string good = l.good();
    // The generator is reseeded for each loader, so every loader gets the same mutation stream and
    // a reported round can be replayed.
    std::mt19937_64 rng(20261212);
    for (int round = 0; round < 20000; ++round) {
      std::string bytes = good;
      mutate(bytes, rng);
      // The load result is ignored: only crashes and sanitizer reports count as failures here.
      SCOPED_TRACE(std::string(l.name) + " round " + std::to_string(round));
      (void)l.load(bytes);
    }
  }
}

}  // namespace
}  // namespace mivo
