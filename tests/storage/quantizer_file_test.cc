// quantizer.bin: golden sizes and tag bytes, the bf16 rounding, every version
// and legacy path with its exact message, the backend fallback with its
// write-back, the consistency checks that keep a damaged file from reaching
// the kernels, and a save killed mid-write leaving the previous file intact.
#include "storage/quantizer_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/coding.h"
#include "common/file.h"
#include "files_test_util.h"
#include "storage/bf16.h"
#include "storage/crash_point.h"
#include "storage/storage_backend.h"

namespace mivo {
namespace {

using files_test::ScratchDir;

// Every consistency error from a decoded file ends with this text, appended after the specific
// problem, so the cases below build their expected messages as prefix, problem, then this suffix.
constexpr const char* kRestore =
    ". The file is not a valid quantizer state — restore it from a backup, or regenerate the database from its "
    "source vectors.";

TEST(QuantizerFile, Bf16Rounding) {
  EXPECT_EQ(f32_to_bf16(1.0f), 16256);
  EXPECT_EQ(bf16_to_f32(f32_to_bf16(1.0f)), 1.0f);
  EXPECT_EQ(bf16_to_f32(f32_to_bf16(0.1f)), 0.10009765625f);
  // Ties go to the even pattern: 0x3F808000 lies halfway between 0x3F80 and
  // 0x3F81, 0x3F818000 halfway between 0x3F81 and 0x3F82.
  auto from_bits = [](uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  };
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F808000u)), 0x3F80);
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F818000u)), 0x3F82);
  // One bit above the halfway point is no longer a tie, so it rounds up to the next pattern.
  EXPECT_EQ(f32_to_bf16(from_bits(0x3F808001u)), 0x3F81);
}

TEST(QuantizerFile, HadamardFileSizeAndTags) {
  const ProdQuantizer q = ProdQuantizer::new_srht(128, 4, 7);
  const std::string file = encode_quantizer_file(q);
  // The size is an 8-byte header ("MVQZ" plus a u32 version), 91 fixed bytes, and 4 bytes for each
  // of 128 + 8 + 128 floats: d=128 is already a power of two, and b=4 gives 3-bit codes with 8
  // centroids.
  ASSERT_EQ(file.size(), 8u + 91 + 4 * (128 + 8 + 128));
  EXPECT_EQ(file.substr(0, 8), std::string("MVQZ\x01\x00\x00\x00", 8));
  // The rotation tag follows the header, 48 fixed bytes, a count-prefixed array of n=128 floats
  // and the count-prefixed 8 centroids.
  const size_t rotation_tag = 8 + 48 + 8 + 4 * 128 + 8 + 4 * 8;
  // Tag 0 marks the sign-based (Hadamard) rotation, so no matrix follows it.
  EXPECT_EQ(file[rotation_tag], 0);
  // After the tag byte and 16 more bytes comes the projection sign count, which equals n.
  EXPECT_EQ(load_u64(file.data() + rotation_tag + 1 + 16), 128u);  // projection sign count
  EXPECT_EQ(file[file.size() - 2], 0);                              // no projection matrix
  EXPECT_EQ(file.back(), 0);                                        // fast_mode
  const Result<ProdQuantizer> back = decode_quantizer_file(file, "q.bin");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, q);
}

TEST(QuantizerFile, DenseFileStoresTheMatrixAsBf16) {
  const ProdQuantizer q = ProdQuantizer::new_dense(100, 4, 7);
  const std::string file = encode_quantizer_file(q);
  // The 100×100 rotation matrix costs 2 bytes per value after its count, while the second 100×100
  // matrix stays at 4 bytes per value. A dense rotation keeps n = d = 100 with no padding to a
  // power of two.
  EXPECT_EQ(file.size(), 8u + 91 + 4 * 8 + (8 + 2 * 10000) + (8 + 4 * 10000));
  const Result<ProdQuantizer> back = decode_quantizer_file(file, "q.bin");
  ASSERT_TRUE(back.ok()) << back.error().text();
  ProdQuantizer rounded = q;
  // The expected result is q with its rotation matrix passed through bf16. The EXPECT_NE below
  // shows that this rounding really lost bits, so the file cannot reproduce q exactly.
  for (float& v : *rounded.mse_quantizer.rotation_matrix) v = bf16_to_f32(f32_to_bf16(v));
  EXPECT_EQ(*back, rounded);
  EXPECT_NE(*back, q);
}

TEST(QuantizerFile, DenseFastModeHasNoSketch) {
  const ProdQuantizer q = ProdQuantizer::new_dense_fast(6, 3, 7);
  const std::string body = encode_quantizer_body(q);
  // A body has no 8-byte header, and fast mode stores no projection, so only the 6×6 bf16 rotation
  // matrix adds to the fixed part.
  EXPECT_EQ(body.size(), 91u + 4 * 8 + 8 + 2 * 36);
  EXPECT_EQ(body[body.size() - 2], 0);  // projection matrix tag
  EXPECT_EQ(body.back(), 1);            // fast_mode
  // A bare body and a headered file must decode to the same quantizer.
  EXPECT_EQ(*decode_quantizer_body(body), *decode_quantizer_file(encode_quantizer_file(q), "q.bin"));
}

TEST(QuantizerFile, VersionsAndLegacyBodies) {
  const ProdQuantizer q = ProdQuantizer::new_srht(5, 3, 1);
  const std::string body = encode_quantizer_body(q);
  auto with_version = [&](uint32_t v, std::string_view b) {
    std::string f = "MVQZ";
    put_u32(f, v);
    return f.append(b);
  };
  const std::string eof = "io error: unexpected end of file";
  // A legacy file or a short versioned one that ends early gets this migration hint instead of the
  // bare end-of-file error.
  const std::string migration_eof =
      "could not decode d/quantizer.bin: the file ends before the layout does (io error: unexpected end of file). "
      "This usually means the database was written by mivo 0.8.3 or earlier — 0.8.4 changed the dense Haar QR "
      "rotation matrix from f32 to bf16 on disk, and the two layouts are not interchangeable. Regenerate the "
      "database from its source vectors; see the \"Migration\" section of CHANGELOG 0.8.4. If it was written by "
      "0.8.4 or later, the file is truncated and should be restored from a backup.";
  std::string bad_tag = body;
  // For new_srht(5,3,1), n=8 and 2-bit codes give 4 centroids, so this offset is the rotation tag;
  // 2 is not a valid tag value.
  bad_tag[48 + 8 + 4 * 8 + 8 + 4 * 4] = 2;  // the rotation matrix tag
  std::string bad_bool = body;
  // The last byte is the fast_mode bool, and 7 is neither 0 nor 1.
  bad_bool.back() = 7;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: decodes to q
  };
  // Versioned inputs report the decoder's bare message. Bodies without a version get the "could
  // not decode" prefix and the restore suffix, or the migration text when cut short. Input too
  // short for the header is read as legacy.
  const Case cases[] = {
      {"version 1", with_version(1, body), ""},
      {"version 0", with_version(0, body), ""},
      {"bare body", body, ""},
      {"version 2", with_version(2, body),
       "d/quantizer.bin is quantizer format v2, but this build of mivo reads v1. The database was written by a "
       "newer mivo — upgrade mivo to open it."},
      {"versioned, cut short", with_version(1, body.substr(0, body.size() - 1)), eof},
      {"versioned, bad tag", with_version(1, bad_tag), "tag for enum is not valid, found 2"},
      {"versioned, bad fast_mode", with_version(1, bad_bool), "invalid u8 while decoding bool, expected 0 or 1, found 7"},
      {"7 bytes", "MVQZ\x01\x00\x00", migration_eof},
      {"legacy below 48 bytes", body.substr(0, 47), migration_eof},
      {"legacy cut short", body.substr(0, body.size() - 3), migration_eof},
      {"legacy, bad tag", bad_tag, std::string("could not decode d/quantizer.bin: tag for enum is not valid, found 2") +
                                       kRestore},
      {"huge count in a short file", with_version(1, body.substr(0, 48) + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)),
       eof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ProdQuantizer> r = decode_quantizer_file(c.bytes, "d/quantizer.bin");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, q);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Bytes after fast_mode are ignored.
  EXPECT_TRUE(decode_quantizer_file(with_version(1, body + "extra"), "q").ok());
}

// Each case damages a valid new_srht(5,3,1) (d=5, n=8, 2-bit codes) in one way. After encoding,
// the damage must be caught at decode time with a message naming the field.
TEST(QuantizerFile, InconsistentPartsAreRefusedNamingTheFile) {
  struct Case {
    const char* name;
    void (*damage)(ProdQuantizer&);
    const char* problem;
  };
  const Case cases[] = {
      {"centroids short", [](ProdQuantizer& q) { q.mse_quantizer.centroids.pop_back(); },
       "mse_quantizer.centroids: expected 4 values for 2-bit codes, found 3 values"},
      {"codebook too wide", [](ProdQuantizer& q) { q.mse_quantizer.b = 17; },
       "mse_quantizer.centroids: expected at most 16 bits, found 4 values"},
      {"rotation signs short", [](ProdQuantizer& q) { q.mse_quantizer.rotation_signs.resize(5); },
       "mse_quantizer.rotation_signs: expected 8 values, found 5 values"},
      {"mse n not a power of two", [](ProdQuantizer& q) { q.n = q.mse_quantizer.n = 6; },
       "mse_quantizer.n: expected 8, found 6"},
      {"stage dimensions differ", [](ProdQuantizer& q) { q.qjl_quantizer.d = 4; },
       "qjl_quantizer.d: expected 5, found 4"},
      {"projection signs long", [](ProdQuantizer& q) { q.qjl_quantizer.projection_signs.push_back(1.0f); },
       "qjl_quantizer.projection_signs: expected 8 values, found 9 values"},
      {"no sketch outside fast mode", [](ProdQuantizer& q) { q.qjl_quantizer.projection_signs.clear(); },
       "qjl_quantizer: expected a projection outside fast mode, found none"},
      {"matrix of the wrong size", [](ProdQuantizer& q) {
         // This switches to a dense rotation of n=5, which needs 25 values, but the matrix is
         // given 24.
         q.n = q.mse_quantizer.n = 5;
         q.mse_quantizer.rotation_signs.clear();
         q.mse_quantizer.rotation_matrix = std::vector<float>(24, 0.0f);
       },
       "mse_quantizer.rotation_matrix: expected 25 values, found 24 values"},
      {"huge d", [](ProdQuantizer& q) { q.d = q.mse_quantizer.d = q.qjl_quantizer.d = UINT64_MAX; },
       "mse_quantizer.n: expected 0, found 8"},
      // Each stage is sound alone, but the sketch's n is not the coded n.
      {"dense rotation with a Hadamard sketch", [](ProdQuantizer& q) {
         // The 5×5 dense rotation is valid on its own, but the sketch keeps its Hadamard n of 8,
         // so the cross-stage check must fire.
         q.n = q.mse_quantizer.n = 5;
         q.mse_quantizer.rotation_signs.clear();
         q.mse_quantizer.rotation_matrix = std::vector<float>(25, 0.0f);
       },
       "qjl_quantizer.n: expected 5, found 8"},
      {"Hadamard rotation with a dense sketch", [](ProdQuantizer& q) {
         // This is the mirror case: a dense 5×5 sketch against the Hadamard rotation's n of 8.
         q.qjl_quantizer.n = 5;
         q.qjl_quantizer.projection_signs.clear();
         q.qjl_quantizer.projection_matrix = std::vector<float>(25, 0.0f);
       },
       "qjl_quantizer.n: expected 8, found 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProdQuantizer q = ProdQuantizer::new_srht(5, 3, 1);
    c.damage(q);
    const Result<ProdQuantizer> r = decode_quantizer_file(encode_quantizer_file(q), "d/quantizer.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("could not decode d/quantizer.bin: ") + c.problem + kRestore);
  }
}

// The quantizer's d and b are each compared with the manifest's values, and either mismatch names
// both files.
TEST(QuantizerFile, ManifestMustDescribeTheSameCollection) {
  const ProdQuantizer q = ProdQuantizer::new_srht(5, 3, 1);
  EXPECT_TRUE(check_quantizer_matches_manifest(q, 5, 3, "d/quantizer.bin").ok());
  EXPECT_EQ(check_quantizer_matches_manifest(q, 8, 3, "d/quantizer.bin").error().text(),
            "d/quantizer.bin holds a quantizer with d=5, but manifest.json has d=8; the two files belong to "
            "different collections — restore both from the same backup.");
  EXPECT_EQ(check_quantizer_matches_manifest(q, 5, 4, "d/quantizer.bin").error().text(),
            "d/quantizer.bin holds a quantizer with b=3, but manifest.json has b=4; the two files belong to "
            "different collections — restore both from the same backup.");
}

TEST(QuantizerFile, SaveAndLoadWithTheBackendFallback) {
  ScratchDir dir;
  ScratchDir remote;
  LocalStorageBackend backend(remote.path());
  // With neither a local file nor a backend copy, load reports that the state is missing.
  EXPECT_EQ(load_quantizer(dir.path(), backend).error().text(), "Quantizer state not found");
  const ProdQuantizer q = ProdQuantizer::new_srht(20, 3, 9);
  // A save writes the same encoded bytes both locally and to the backend.
  ASSERT_TRUE(save_quantizer(dir.path(), backend, q).ok());
  EXPECT_EQ(*read_file(dir.file("quantizer.bin")), encode_quantizer_file(q));
  EXPECT_EQ(*read_file(remote.file("quantizer.bin")), encode_quantizer_file(q));
  EXPECT_EQ(*load_quantizer(dir.path(), backend), q);

  // With the local file gone, load falls back to the backend copy and writes it back locally.
  ASSERT_TRUE(remove_file_if_exists(dir.file("quantizer.bin")).ok());
  EXPECT_EQ(*load_quantizer(dir.path(), backend), q);
  EXPECT_EQ(*read_file(dir.file("quantizer.bin")), encode_quantizer_file(q));

  // A local file wins over the backend copy, even a damaged one.
  ASSERT_TRUE(write_file(dir.file("quantizer.bin"), std::string("MVQZ\x02\x00\x00\x00", 8)).ok());
  EXPECT_EQ(load_quantizer(dir.path(), backend).error().text(),
            dir.file("quantizer.bin") +
                " is quantizer format v2, but this build of mivo reads v1. The database was written by a newer mivo — "
                "upgrade mivo to open it.");
}

TEST(QuantizerFile, SaveKilledMidWriteLeavesThePreviousFileIntact) {
  ScratchDir dir;
  // The backend is rooted in the same directory, so both writes of a save target the same
  // quantizer.bin.
  LocalStorageBackend backend(dir.path());  // rooted at the collection directory itself
  const ProdQuantizer old = ProdQuantizer::new_srht(8, 3, 1);
  ASSERT_TRUE(save_quantizer(dir.path(), backend, old).ok());
  const ProdQuantizer next = ProdQuantizer::new_dense(64, 3, 2);
  // The save runs in a forked child so that the armed crash point ends only the child process; the
  // parent then inspects the files it left behind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The crash point makes the child exit with code 86 partway through replacing the file, and
    // the parent checks for exactly that code.
    arm_crash_point("replace_file.mid_write", 86);
    (void)save_quantizer(dir.path(), backend, next);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 86);
  // The interrupted save must leave the old quantizer loadable, and a later save of the new one
  // must still succeed.
  EXPECT_EQ(*load_quantizer(dir.path(), backend), old);
  ASSERT_TRUE(save_quantizer(dir.path(), backend, next).ok());
  EXPECT_EQ(load_quantizer(dir.path(), backend)->d, 64u);
}

}  // namespace
}  // namespace mivo
