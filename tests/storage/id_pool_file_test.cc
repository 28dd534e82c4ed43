// live_ids.bin: exact bytes of the dense and sparse forms, the size
// thresholds of the compressed form, round trips of every form (and of the
// older form without a magic), and the refusals of damaged files, including a
// dense count larger than its bitset, which must be refused rather than
// allocated for.
#include "storage/id_pool_file.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>

#include "common/coding.h"
#include "common/file.h"
#include "storage/core_test_util.h"
#include "storage/id_pool.h"
#include "storage/storage_backend.h"

namespace mivo {
namespace {

using namespace std::string_literals;

IdPool pool_of(std::initializer_list<std::string_view> ids) {
  IdPool pool;
  for (auto id : ids) EXPECT_TRUE(pool.get_or_insert(id).ok());
  return pool;
}

std::string encode(const IdPool& pool) {
  auto r = encode_id_pool(pool);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

std::string decode_error(std::string_view bytes) {
  auto r = IdPool::decode(bytes);
  return r.ok() ? "<decoded>" : r.error().text();
}

// Every slot's stored id and live byte, and the live count.
void expect_same_pool(const IdPool& got, const IdPool& want) {
  ASSERT_EQ(got.slot_count(), want.slot_count());
  EXPECT_EQ(got.live_count(), want.live_count());
  for (uint32_t s = 0; s < want.slot_count(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(got.is_live(s), want.is_live(s));
    EXPECT_EQ(got.bytes().substr(got.offsets()[s], got.lens()[s]),
              want.bytes().substr(want.offsets()[s], want.lens()[s]));
    EXPECT_EQ(got.hashes()[s], want.hashes()[s]);
  }
  for (const auto& [id, slot] : want.live_entries()) EXPECT_EQ(got.lookup(id), slot) << id;
}

TEST(IdPoolFile, DenseBytes) {
  IdPool pool = pool_of({"id-0", "id-1", "id-2"});
  pool.remove("id-1");
  ASSERT_TRUE(pool.dense());
  const std::string want = "MVID2D1\0"s + "\x03\0\0\0"s + "\x01\0\0\0\0\0\0\0"s + "\x05"s;
  EXPECT_EQ(encode(pool), want);
  EXPECT_EQ(want.size(), 21u);
  EXPECT_EQ(encode(IdPool()), "MVID2D1\0"s + "\0\0\0\0"s + "\0\0\0\0\0\0\0\0"s);
}

TEST(IdPoolFile, SparseBytes) {
  const std::string want = "MVID2S1\0"s + "\x01\0\0\0\0\0\0\0a"s +   // bytes
                           "\x01\0\0\0\0\0\0\0"s + "\0\0\0\0"s +      // offsets
                           "\x01\0\0\0\0\0\0\0"s + "\x01\0"s +        // lens
                           "\x01\0\0\0\0\0\0\0"s + "\x01"s;           // alive
  EXPECT_EQ(encode(pool_of({"a"})), want);
  EXPECT_EQ(want.size(), 8u + 40u);
}

// One id of the given bytes makes a sparse body of 39 + its length bytes.
TEST(IdPoolFile, CompressionThresholds) {
  std::mt19937_64 rng(3);
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  struct Case {
    const char* name;
    std::string id;
    std::string magic;
    bool exact_size;  // file = magic + body
  };
  const Case cases[] = {
      {"4095-byte body stays plain", std::string(4095 - 39, 'x'), "MVID2S1\0"s, true},
      {"4096-byte compressible body", std::string(4096 - 39, 'x'), "MVID2Z1\0"s, false},
      {"4096-byte body that does not shrink", noise(4096 - 39), "MVID2S1\0"s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdPool pool = pool_of({c.id});
    const std::string file = encode(pool);
    EXPECT_EQ(std::string_view(file).substr(0, 8), c.magic);
    if (c.exact_size) {
      EXPECT_EQ(file.size(), 8 + 39 + c.id.size());
    }
    auto back = IdPool::decode(file);
    ASSERT_TRUE(back.ok()) << back.error().text();
    expect_same_pool(*back, pool);
  }
}

TEST(IdPoolFile, EveryFormReadsBack) {
  IdPool dense = pool_of({"id-0", "id-1", "id-2", "id-3", "id-4", "id-5", "id-6", "id-7", "id-8"});
  dense.remove("id-1");
  dense.remove("id-8");
  IdPool sparse = pool_of({"alpha", "", "gamma", "d\xc3\xa9lta"});
  sparse.remove("gamma");
  IdPool big;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(big.get_or_insert("user-" + std::to_string(i)).ok());
  for (int i = 0; i < 2000; i += 7) big.remove("user-" + std::to_string(i));

  struct Case {
    const char* name;
    const IdPool* pool;
    std::string magic;
  };
  const Case cases[] = {{"dense", &dense, "MVID2D1\0"s},
                        {"sparse", &sparse, "MVID2S1\0"s},
                        {"compressed", &big, "MVID2Z1\0"s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = encode(*c.pool);
    ASSERT_EQ(std::string_view(file).substr(0, 8), c.magic);
    auto back = IdPool::decode(file);
    ASSERT_TRUE(back.ok()) << back.error().text();
    expect_same_pool(*back, *c.pool);
  }
  // The compressed form is one streamed frame: its header declares no content
  // size, so the round trip above read a frame without one.
  const std::string z = encode(big);
  EXPECT_EQ(ZSTD_getFrameContentSize(z.data() + 8, z.size() - 8), ZSTD_CONTENTSIZE_UNKNOWN);
}

TEST(IdPoolFile, OlderFormKeepsItsStoredHashes) {
  std::string file;
  put_bytes(file, "ab");
  put_u32_seq(file, {0, 1});
  put_u64(file, 2);
  put_u16(file, 1);
  put_u16(file, 1);
  put_u64(file, 2);
  put_u64(file, fnv1a64("a"));
  put_u64(file, 12345);  // wrong on purpose: the stored value is used
  put_bytes(file, "\x01\x01"s);
  auto r = IdPool::decode(file);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->lookup("a"), std::optional<uint32_t>(0));
  EXPECT_EQ(r->lookup("b"), std::nullopt);
  EXPECT_EQ(r->hashes()[1], 12345u);
  EXPECT_FALSE(r->dense());
}

TEST(IdPoolFile, DamagedFilesAreRefused) {
  const std::string sparse_a = encode(pool_of({"a"}));
  // Sparse body of "ab" with two offsets and lens, alive cut to one entry or
  // a slot range beyond the bytes.
  auto sparse_body = [](std::vector<uint32_t> offsets, std::vector<uint16_t> lens,
                        std::string alive) {
    std::string f = "MVID2S1\0"s;
    put_bytes(f, "ab");
    put_u32_seq(f, offsets);
    put_u64(f, lens.size());
    for (auto l : lens) put_u16(f, l);
    put_bytes(f, alive);
    return f;
  };
  std::string dense_huge = "MVID2D1\0"s;
  put_u32(dense_huge, 0xffffffffu);
  put_bytes(dense_huge, "\xff"s);
  std::string dense_short_bits = "MVID2D1\0"s;
  put_u32(dense_short_bits, 17);
  put_bytes(dense_short_bits, "\xff\xff"s);
  std::string zstd_cut = encode(pool_of({std::string(5000, 'z')}));
  ASSERT_EQ(zstd_cut.substr(0, 8), "MVID2Z1\0"s);
  zstd_cut.resize(zstd_cut.size() - 3);

  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"5 bytes, read as the older form", "abcde", "live_ids.bin: unexpected end of data"},
      {"sparse cut inside alive", sparse_a.substr(0, sparse_a.size() - 1),
       "live_ids.bin: unexpected end of data"},
      {"dense magic only", "MVID2D1\0"s, "live_ids.bin: unexpected end of data"},
      {"lens one shorter than offsets", sparse_body({0, 1}, {1}, "\x01\x01"s),
       "corrupt sparse id pool: offsets/lens/alive length mismatch (2/1/2)"},
      {"slot range past the bytes", sparse_body({0, 1}, {1, 2}, "\x01\x01"s),
       "corrupt sparse id pool: slot 1 range 1..3 out of bounds (bytes len=2)"},
      {"dense count beyond a 1-byte bitset", dense_huge,
       "corrupt dense id pool: count 4294967295 needs 536870912 bitset bytes but the file holds 1"},
      {"dense count one past its bitset", dense_short_bits,
       "corrupt dense id pool: count 17 needs 3 bitset bytes but the file holds 2"},
      {"compressed frame cut short", zstd_cut, "live_ids.bin: zstd: truncated frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.bytes), c.error);
  }
}

TEST(IdPoolFile, PersistWritesLocallyThenToTheBackend) {
  testing_util::ScratchDir local, remote;
  LocalStorageBackend backend(remote.path());
  IdPool pool = pool_of({"a", "b"});
  ASSERT_TRUE(persist_id_pool(pool, local.path(), backend).ok());
  const std::string want = encode(pool);
  EXPECT_EQ(testing_util::read_all(local.file("live_ids.bin")), want);
  EXPECT_EQ(testing_util::read_all(remote.file("live_ids.bin")), want);
  EXPECT_FALSE(path_exists(local.file("live_ids.bin.tmp")));
}

// The local file is replaced through "live_ids.bin.tmp" and a rename: when the
// new bytes cannot be written, the previous file stays whole.
TEST(IdPoolFile, FailedPersistKeepsThePreviousFile) {
  testing_util::ScratchDir local, remote;
  LocalStorageBackend backend(remote.path());
  ASSERT_TRUE(persist_id_pool(pool_of({"a"}), local.path(), backend).ok());
  const std::string before = testing_util::read_all(local.file("live_ids.bin"));
  ASSERT_TRUE(create_dir_all(local.file("live_ids.bin.tmp")).ok());  // blocks the new file
  EXPECT_FALSE(persist_id_pool(pool_of({"a", "b", "c"}), local.path(), backend).ok());
  EXPECT_EQ(testing_util::read_all(local.file("live_ids.bin")), before);
}

// The engine rebuilds the pool from the log only when live_ids.bin is absent
// (is_not_found); a file that exists but cannot be used must not look absent.
TEST(IdPoolFile, LoadTellsAbsentFromDamaged) {
  const std::string good = encode(pool_of({"a", "b"}));
  struct Case {
    const char* name;
    std::optional<std::string> local;   // none: no local file
    std::optional<std::string> remote;  // none: no backend copy
    bool remote_get_fails;
    bool local_is_directory;
    std::string error;  // empty: loads
    bool absent;
  };
  const Case cases[] = {
      {"local file", good, std::nullopt, false, false, "", false},
      {"backend copy only", std::nullopt, good, false, false, "", false},
      {"neither", std::nullopt, std::nullopt, false, false, "live_ids.bin not found", true},
      {"damaged local file", "abcde", good, false, false, "live_ids.bin: unexpected end of data",
       false},
      {"damaged backend copy", std::nullopt, "abcde", false, false,
       "live_ids.bin: unexpected end of data", false},
      {"backend copy unreadable", std::nullopt, good, true, false,
       "live_ids.bin is missing locally and its backend copy cannot be read: injected get "
       "failure on live_ids.bin",
       false},
      {"local path is a directory", std::nullopt, good, false, true, "Is a directory (os error 21)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::ScratchDir local, remote;
    testing_util::FaultyBackend backend(remote.path());
    if (c.local) testing_util::write_all_bytes(local.file("live_ids.bin"), *c.local);
    if (c.remote) testing_util::write_all_bytes(remote.file("live_ids.bin"), *c.remote);
    if (c.local_is_directory) {
      ASSERT_TRUE(create_dir_all(local.file("live_ids.bin")).ok());
    }
    if (c.remote_get_fails) {
      backend.fail = [](std::string_view op, const std::string&) { return op == "get"; };
    }
    auto r = IdPool::load(local.path(), backend);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->lookup("b"), std::optional<uint32_t>(1));
      // A fetched copy is kept locally.
      EXPECT_EQ(testing_util::read_all(local.file("live_ids.bin")), good);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().is_not_found(), c.absent);
  }
}

// Writing the fetched copy fails with "not found" when the collection
// directory itself is gone; that is still not an absent live_ids.bin.
TEST(IdPoolFile, FailedLocalCopyOfTheBackendFileIsNotAbsence) {
  testing_util::ScratchDir remote;
  LocalStorageBackend backend(remote.path());
  testing_util::write_all_bytes(remote.file("live_ids.bin"), encode(pool_of({"a"})));
  auto r = IdPool::load(remote.file("no/such/dir"), backend);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is_not_found());
}

}  // namespace
}  // namespace mivo
