/*
 * Turns a ProdQuantizer into bytes and back. put_body writes the fields in a fixed order, and
 * decode_body reads them in that same order through BodyDecoder, which stops at the first bad
 * field and records why. A decoded file is returned only after validate_quantizer has checked its
 * fields against each other. save_quantizer and load_quantizer move the same encoded bytes between
 * a local file and the storage backend, and loading tries the local file first.
 */
#include "storage/quantizer_file.h"

#include <sys/stat.h>

#include "common/coding.h"
#include "common/file.h"
#include "storage/bf16.h"
#include "storage/collection_files.h"
#include "storage/quantizer_file_format.h"
#include "storage/replace_file.h"
#include "storage/storage_backend.h"
#include "storage/storage_messages.h"

namespace mivo {

namespace {

namespace qf = quantizer_format;

// Gives the exact encoded length so the output is reserved once. With no matrices and empty
// sequences it is 91; a 4-value rotation matrix adds 8 for its count plus 2 bytes per value,
// giving 107.
size_t encoded_body_size(const ProdQuantizer& q) {
  const MseQuantizer& m = q.mse_quantizer;
  const QjlQuantizer& j = q.qjl_quantizer;
  size_t size = qf::kFixedBodySize + 4 * (m.rotation_signs.size() + m.centroids.size() + j.projection_signs.size());
  if (m.rotation_matrix) size += 8 + 2 * m.rotation_matrix->size();
  if (j.projection_matrix) size += 8 + 4 * j.projection_matrix->size();
  return size;
}

void put_body(std::string& out, const ProdQuantizer& q) {
  const MseQuantizer& m = q.mse_quantizer;
  const QjlQuantizer& j = q.qjl_quantizer;
  put_u64(out, q.d);
  put_u64(out, q.n);
  put_u64(out, q.b);
  put_u64(out, m.d);
  put_u64(out, m.n);
  put_u64(out, m.b);
  put_f32_seq(out, m.rotation_signs);
  put_f32_seq(out, m.centroids);
  put_bool(out, m.rotation_matrix.has_value());
  if (m.rotation_matrix) {
    put_u64(out, m.rotation_matrix->size());
    for (const float v : *m.rotation_matrix) put_u16(out, f32_to_bf16(v));
  }
  put_u64(out, j.d);
  put_u64(out, j.n);
  put_f32_seq(out, j.projection_signs);
  put_bool(out, j.projection_matrix.has_value());
  if (j.projection_matrix) put_f32_seq(out, *j.projection_matrix);
  put_bool(out, q.fast_mode);
}

// Why a body did not decode: it ended early, or a tag or boolean byte was bad.
struct BodyError {
  // Defaults to end of file. decode_quantizer_file uses this flag to pick between the truncated
  // and invalid messages for a bare body.
  bool eof = true;
  std::string text;
};

class BodyDecoder {
 public:
  explicit BodyDecoder(std::string_view bytes) : in_(bytes) {}

  // Any failure of the underlying read is recorded as an end-of-file error, and the false result
  // stops the caller's && chain here.
  bool u64(uint64_t& v) { return in_.get_u64(v) || eof(); }
  bool f32_seq(std::vector<float>& v) { return in_.get_f32_seq(v) || eof(); }
  // An option tag: 0 absent, 1 present.
  bool tag(bool& present) {
    uint8_t t;
    if (!in_.get_u8(t)) return eof();
    // Bytes other than 0 and 1 are refused rather than read as present.
    if (t > 1) return bad(storage_msg::quantizer_body_bad_tag(t));
    present = t == 1;
    return true;
  }
  bool boolean(bool& v) {
    uint8_t t;
    if (!in_.get_u8(t)) return eof();
    if (t > 1) return bad(storage_msg::quantizer_body_bad_bool(t));
    v = t == 1;
    return true;
  }
  bool bf16_seq(std::vector<float>& v) {
    uint64_t count;
    if (!in_.get_count(2, count)) return eof();
    // The resize comes only after get_count has accepted the count. Each element is still read on
    // its own, so a short tail ends in the eof error.
    v.resize(static_cast<size_t>(count));
    for (float& x : v) {
      uint16_t h = 0;
      if (!in_.get_u16(h)) return eof();
      x = bf16_to_f32(h);
    }
    return true;
  }

  const BodyError& error() const { return error_; }

 private:
  bool eof() {
    error_ = BodyError{true, storage_msg::quantizer_body_eof()};
    return false;
  }
  bool bad(std::string text) {
    error_ = BodyError{false, std::move(text)};
    return false;
  }

  Decoder in_;
  BodyError error_;
};

bool decode_body(std::string_view bytes, ProdQuantizer& q, BodyError& err) {
  // A body too short for the six leading u64 fields is reported as end of file at once, without
  // starting the decoder.
  if (bytes.size() < qf::kMinBodySize) {
    err = BodyError{true, storage_msg::quantizer_body_eof()};
    return false;
  }
  BodyDecoder in(bytes);
  MseQuantizer& m = q.mse_quantizer;
  QjlQuantizer& j = q.qjl_quantizer;
  bool has_rotation = false;
  bool has_projection = false;
  // The reads follow put_body's order exactly and short-circuit, so error() holds the reason for
  // the first field that failed. Each optional matrix is emplaced only when its tag is 1;
  // otherwise it stays empty.
  const bool ok = in.u64(q.d) && in.u64(q.n) && in.u64(q.b) && in.u64(m.d) && in.u64(m.n) && in.u64(m.b) &&
                  in.f32_seq(m.rotation_signs) && in.f32_seq(m.centroids) && in.tag(has_rotation) &&
                  (!has_rotation || in.bf16_seq(m.rotation_matrix.emplace())) && in.u64(j.d) && in.u64(j.n) &&
                  in.f32_seq(j.projection_signs) && in.tag(has_projection) &&
                  (!has_projection || in.f32_seq(j.projection_matrix.emplace())) && in.boolean(q.fast_mode);
  if (!ok) err = in.error();
  return ok;
}

// The smallest power of two >= v, or 0 when there is none in 64 bits.
uint64_t pow2_at_least(uint64_t v) {
  uint64_t n = 1;
  while (n < v) {
    if (n > (UINT64_MAX >> 1)) return 0;
    n <<= 1;
  }
  return n;
}

std::string values(uint64_t n) { return std::to_string(n) + (n == 1 ? " value" : " values"); }

}  // namespace

std::string encode_quantizer_body(const ProdQuantizer& q) {
  std::string out;
  out.reserve(encoded_body_size(q));
  put_body(out, q);
  return out;
}

std::string encode_quantizer_file(const ProdQuantizer& q) {
  std::string out;
  out.reserve(qf::kHeaderSize + encoded_body_size(q));
  out.append(qf::kMagic);
  put_u32(out, qf::kVersion);
  put_body(out, q);
  return out;
}

Result<ProdQuantizer> decode_quantizer_body(std::string_view bytes) {
  ProdQuantizer q;
  BodyError err;
  if (!decode_body(bytes, q, err)) return Error(err.text);
  return q;
}

// Checks run in a fixed order and the first mismatch is returned, naming the field, the expected
// value and the value found.
Status validate_quantizer(const ProdQuantizer& q, std::string_view path) {
  const MseQuantizer& m = q.mse_quantizer;
  const QjlQuantizer& j = q.qjl_quantizer;
  auto bad = [&](std::string_view field, const std::string& expected, const std::string& found) {
    return Error(storage_msg::quantizer_inconsistent(path, field, expected, found));
  };
  auto number = [](uint64_t v) { return std::to_string(v); };

  // b is bounded first so the shift below stays inside 64 bits. For example, b = 4 requires
  // exactly 16 centroids.
  if (m.b > 16 || m.centroids.size() != (uint64_t{1} << m.b)) {
    const std::string expected =
        m.b > 16 ? "at most 16 bits" : values(uint64_t{1} << m.b) + " for " + number(m.b) + "-bit codes";
    return bad("mse_quantizer.centroids", expected, values(m.centroids.size()));
  }
  if (m.d != q.d) return bad("mse_quantizer.d", number(q.d), number(m.d));
  if (j.d != q.d) return bad("qjl_quantizer.d", number(q.d), number(j.d));
  if (m.n != q.n) return bad("n", number(m.n), number(q.n));
  uint64_t dd = 0;
  // If d*d overflows, square_fits is false and every dense matrix is rejected, since no length
  // could match.
  const bool square_fits = !__builtin_mul_overflow(q.d, q.d, &dd);
  const uint64_t padded = pow2_at_least(q.d);
  // Two shapes pass. One is a dense d×d rotation with n = d. The other has no matrix, with n
  // padded to a power of two and one sign per padded coordinate. For d = 100 that means either n =
  // 100 with 10000 values, or n = 128 with 128 signs.
  if (m.rotation_matrix) {
    if (m.n != q.d) return bad("mse_quantizer.n", number(q.d), number(m.n));
    if (!square_fits || m.rotation_matrix->size() != dd) {
      return bad("mse_quantizer.rotation_matrix", values(dd), values(m.rotation_matrix->size()));
    }
  } else {
    if (padded == 0 || m.n != padded) return bad("mse_quantizer.n", number(padded), number(m.n));
    if (m.rotation_signs.size() != m.n) {
      return bad("mse_quantizer.rotation_signs", values(m.n), values(m.rotation_signs.size()));
    }
  }
  // The QJL stage accepts three shapes: a dense d×d projection with n = d; signs of padded length;
  // or, in fast mode only, no projection at all with n = d.
  if (j.projection_matrix) {
    if (j.n != q.d) return bad("qjl_quantizer.n", number(q.d), number(j.n));
    if (!square_fits || j.projection_matrix->size() != dd) {
      return bad("qjl_quantizer.projection_matrix", values(dd), values(j.projection_matrix->size()));
    }
  } else if (!j.projection_signs.empty()) {
    if (padded == 0 || j.n != padded) return bad("qjl_quantizer.n", number(padded), number(j.n));
    if (j.projection_signs.size() != j.n) {
      return bad("qjl_quantizer.projection_signs", values(j.n), values(j.projection_signs.size()));
    }
  } else {
    if (!q.fast_mode) return bad("qjl_quantizer", "a projection outside fast mode", "none");
    if (j.n != q.d) return bad("qjl_quantizer.n", number(q.d), number(j.n));
  }
  // The sketch keeps one sign per coded coordinate: a query's projection is
  // laid out over n values. Only a file that mixes the rotation kinds of the
  // two stages gets past the checks above and fails here.
  if (!q.fast_mode && j.n != q.n) return bad("qjl_quantizer.n", number(q.n), number(j.n));
  return ok_status();
}

// A file that starts with the magic is read as header plus body, and its version is checked.
// Anything else, including a file shorter than the header, is decoded whole as a bare body. Both
// paths end in validate_quantizer.
Result<ProdQuantizer> decode_quantizer_file(std::string_view bytes, std::string_view path) {
  ProdQuantizer q;
  BodyError err;
  if (bytes.size() >= qf::kHeaderSize && bytes.substr(0, 4) == qf::kMagic) {
    const uint32_t version = load_u32(bytes.data() + 4);
    if (version > qf::kVersion) return Error(storage_msg::quantizer_newer_version(path, version, qf::kVersion));
    if (!decode_body(bytes.substr(qf::kHeaderSize), q, err)) return Error(err.text);
  } else if (!decode_body(bytes, q, err)) {
    return Error(err.eof ? storage_msg::quantizer_legacy_truncated(path, err.text)
                         : storage_msg::quantizer_legacy_invalid(path, err.text));
  }
  MIVO_TRY(validate_quantizer(q, path));
  return q;
}

Status check_quantizer_matches_manifest(const ProdQuantizer& q, uint64_t manifest_d, uint64_t manifest_b,
                                        std::string_view path) {
  // Only d and b are compared. d is checked first, so a file wrong in both reports d.
  if (q.d != manifest_d) return Error(storage_msg::quantizer_manifest_mismatch(path, "d", q.d, manifest_d));
  if (q.b != manifest_b) return Error(storage_msg::quantizer_manifest_mismatch(path, "b", q.b, manifest_b));
  return ok_status();
}

namespace {

std::string quantizer_path(const std::string& dir) {
  return dir + "/" + std::string(collection_files::kQuantizer);
}

}  // namespace

// The local file is replaced before the backend put. If the replacement fails, the backend is not
// written; if the put fails, the new local file stays.
Status save_quantizer(const std::string& dir, StorageBackend& backend, const ProdQuantizer& q) {
  const std::string bytes = encode_quantizer_file(q);
  MIVO_TRY(replace_file(quantizer_path(dir), bytes));
  return backend.put(std::string(collection_files::kQuantizer), bytes);
}

Result<ProdQuantizer> load_quantizer(const std::string& dir, StorageBackend& backend) {
  const std::string path = quantizer_path(dir);
  struct stat st;
  // Any stat failure, not only a missing file, sends the load to the backend. A local file that
  // exists but cannot be read returns its read error, with no fallback.
  if (::stat(path.c_str(), &st) == 0) {
    MIVO_ASSIGN_OR_RETURN(std::string bytes, read_file(path));
    return decode_quantizer_file(bytes, path);
  }
  Result<std::string> fetched = backend.get(std::string(collection_files::kQuantizer));
  if (!fetched.ok()) return Error(storage_msg::quantizer_not_found());
  // The fetched bytes are written locally before they are decoded, so later opens find the local
  // copy even when this decode fails.
  MIVO_TRY(replace_file(path, *fetched));
  return decode_quantizer_file(*fetched, path);
}

}  // namespace mivo
