#include "storage/id_pool_file.h"

#include <zstd.h>

#include <cerrno>
#include <memory>

#include "common/coding.h"
#include "common/file.h"
#include "storage/id_pool.h"
#include "storage/id_pool_format.h"
#include "storage/storage_backend.h"
#include "storage/storage_core_messages.h"

namespace mivo {

namespace fmt = id_pool_format;

std::string encode_sparse_body(const IdPool& pool) {
  const uint64_t n = pool.slot_count();
  std::string out;
  out.reserve(static_cast<size_t>(32 + pool.bytes().size() + 7 * n));
  put_bytes(out, pool.bytes());
  put_u64(out, n);
  for (uint32_t o : pool.offsets()) put_u32(out, o);
  put_u64(out, n);
  for (uint16_t l : pool.lens()) put_u16(out, l);
  put_u64(out, n);
  out.append(reinterpret_cast<const char*>(pool.alive().data()), pool.alive().size());
  return out;
}

namespace {

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One frame written as a stream: the frame header carries no content size,
// as with any writer that does not know the size up front, so readers must
// not rely on it. (Handing the whole body to ZSTD_e_end in one call would
// otherwise make zstd record the size.)
Result<std::string> zstd_compress(std::string_view body) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Error(storage_msg::id_pool_zstd("cannot create a compression context"));
  size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, fmt::kZstdLevel);
  if (ZSTD_isError(r)) return Error(storage_msg::id_pool_zstd(ZSTD_getErrorName(r)));
  r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  if (ZSTD_isError(r)) return Error(storage_msg::id_pool_zstd(ZSTD_getErrorName(r)));
  std::string out(ZSTD_compressBound(body.size()) + 64, '\0');
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  do {
    r = ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(r)) return Error(storage_msg::id_pool_zstd(ZSTD_getErrorName(r)));
    if (r != 0 && ob.pos == ob.size) {
      out.resize(out.size() * 2);
      ob.dst = out.data();
      ob.size = out.size();
    }
  } while (r != 0);
  out.resize(ob.pos);
  return out;
}

// Every frame in `frames`, concatenated. The output grows with what the
// frames really hold; a declared content size is never trusted.
Result<std::string> zstd_decompress(std::string_view frames) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Error(storage_msg::id_pool_zstd("cannot create a decompression context"));
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{frames.data(), frames.size(), 0};
  size_t hint = 0;
  for (;;) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    hint = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(hint)) return Error(storage_msg::id_pool_zstd(ZSTD_getErrorName(hint)));
    out.append(chunk.data(), ob.pos);
    // With the input used up and room left in the output, the decoder has
    // handed over everything it can.
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  // A non-zero hint means the last frame wants more input than the file has.
  if (hint != 0) return Error(storage_msg::id_pool_zstd("truncated frame"));
  return out;
}

Error unexpected_end() { return Error(storage_msg::id_pool_unexpected_end()); }

// The id bytes with their offset and length lists, shared by the sparse and
// the older form. Counts are checked against the bytes left before allocating.
bool get_id_bytes(Decoder& dec, std::string_view& bytes, std::vector<uint32_t>& offsets,
                  std::vector<uint16_t>& lens) {
  uint64_t n = 0;
  if (!dec.get_bytes(bytes) || !dec.get_count(4, n)) return false;
  offsets.resize(static_cast<size_t>(n));
  for (auto& o : offsets) (void)dec.get_u32(o);
  if (!dec.get_count(2, n)) return false;
  lens.resize(static_cast<size_t>(n));
  for (auto& l : lens) (void)dec.get_u16(l);
  return true;
}

// The sparse body; trailing bytes are ignored.
Result<IdPool> decode_sparse(std::string_view body) {
  Decoder dec(body);
  std::string_view bytes;
  std::vector<uint32_t> offsets;
  std::vector<uint16_t> lens;
  if (!get_id_bytes(dec, bytes, offsets, lens)) return unexpected_end();
  std::string_view alive;
  if (!dec.get_bytes(alive)) return unexpected_end();
  return IdPool::from_sparse(std::string(bytes), std::move(offsets), std::move(lens),
                             std::vector<uint8_t>(alive.begin(), alive.end()));
}

Result<IdPool> decode_dense(std::string_view after_magic) {
  Decoder dec(after_magic);
  uint32_t count = 0;
  std::string_view bitset;
  if (!dec.get_u32(count) || !dec.get_bytes(bitset)) return unexpected_end();
  // A count beyond the bitset's bits would make us build ids for slots the
  // file says nothing about; with a damaged count that is billions of them.
  if (uint64_t{count} > uint64_t{bitset.size()} * 8)
    return Error(storage_msg::id_pool_dense_count_too_large(count, bitset.size()));
  return IdPool::from_dense(count, bitset);
}

Result<IdPool> decode_legacy(std::string_view data) {
  Decoder dec(data);
  std::string_view bytes;
  std::vector<uint32_t> offsets;
  std::vector<uint16_t> lens;
  if (!get_id_bytes(dec, bytes, offsets, lens)) return unexpected_end();
  uint64_t n = 0;
  if (!dec.get_count(8, n)) return unexpected_end();
  std::vector<uint64_t> hashes(static_cast<size_t>(n));
  for (auto& h : hashes) (void)dec.get_u64(h);
  std::string_view alive;
  if (!dec.get_bytes(alive)) return unexpected_end();
  return IdPool::from_legacy(std::string(bytes), std::move(offsets), std::move(lens),
                             std::move(hashes), std::vector<uint8_t>(alive.begin(), alive.end()));
}

// An error about a file that exists must never read as "absent": the engine
// rebuilds the pool from the log only when live_ids.bin is truly missing.
Error not_absent(Error e) {
  if (e.is_not_found()) return Error(e.text());
  return e;
}

bool starts_with(std::string_view data, std::string_view magic) {
  return data.size() >= magic.size() && data.substr(0, magic.size()) == magic;
}

}  // namespace

Result<std::string> encode_id_pool(const IdPool& pool) {
  std::string file;
  if (pool.dense()) {
    const auto& alive = pool.alive();
    std::string bitset((alive.size() + 7) / 8, '\0');
    for (size_t i = 0; i < alive.size(); ++i)
      if (alive[i] != 0) bitset[i / 8] = static_cast<char>(bitset[i / 8] | (1 << (i % 8)));
    file.reserve(fmt::kMagicLen + 12 + bitset.size());
    file.append(fmt::kDenseMagic);
    put_u32(file, static_cast<uint32_t>(pool.slot_count()));
    put_bytes(file, bitset);
    return file;
  }
  std::string body = encode_sparse_body(pool);
  if (body.size() >= fmt::kCompressFrom) {
    MIVO_ASSIGN_OR_RETURN(std::string frame, zstd_compress(body));
    if (frame.size() + fmt::kMinSaving < body.size()) {
      file.reserve(fmt::kMagicLen + frame.size());
      file.append(fmt::kZstdMagic);
      file.append(frame);
      return file;
    }
  }
  file.reserve(fmt::kMagicLen + body.size());
  file.append(fmt::kSparseMagic);
  file.append(body);
  return file;
}

Status persist_id_pool(const IdPool& pool, const std::string& dir, StorageBackend& backend) {
  MIVO_ASSIGN_OR_RETURN(std::string file, encode_id_pool(pool));
  MIVO_TRY(write_file_atomic(join_path(dir, fmt::kFileName), file));
  return backend.put(std::string(fmt::kFileName), file);
}

Result<IdPool> IdPool::decode(std::string_view data) {
  if (starts_with(data, fmt::kDenseMagic)) return decode_dense(data.substr(fmt::kMagicLen));
  if (starts_with(data, fmt::kSparseMagic)) return decode_sparse(data.substr(fmt::kMagicLen));
  if (starts_with(data, fmt::kZstdMagic)) {
    MIVO_ASSIGN_OR_RETURN(std::string body, zstd_decompress(data.substr(fmt::kMagicLen)));
    return decode_sparse(body);
  }
  return decode_legacy(data);
}

Result<IdPool> IdPool::load(const std::string& dir, StorageBackend& backend) {
  const std::string path = join_path(dir, fmt::kFileName);
  std::string data;
  bool have_local = false;
  if (path_exists(path)) {
    Result<std::string> local = read_file(path);
    if (local.ok()) {
      data = std::move(local).value();
      have_local = true;
    } else if (!local.error().is_not_found()) {
      return std::move(local).take_error();
    }
  }
  if (!have_local) {
    Result<std::string> remote = backend.get(std::string(fmt::kFileName));
    if (!remote.ok()) {
      if (remote.error().is_not_found()) return Error(storage_msg::id_pool_not_found(), ENOENT);
      return Error(storage_msg::id_pool_backend_unreadable(remote.error().text()));
    }
    data = std::move(remote).value();
    if (Status s = write_file_atomic(path, data); !s.ok()) return not_absent(std::move(s).take_error());
  }
  MIVO_ASSIGN_OR_RETURN(IdPool pool, decode(data));
  return pool;
}

}  // namespace mivo
