/*
 * Decodes and encodes the metadata files as whole in-memory buffers. Snapshot entries and
 * documents blocks are read through a Decoder as slot, length and bytes triples; their texts are
 * checked or parsed and merged into a MetadataEntries map, and log records are replayed onto that
 * same map. The decode and replay functions change the caller's map in place, so entries applied
 * before a failure stay applied. The scan variants keep texts as views into the input buffer,
 * which must outlive them. The writers produce the record layout that replay_wal reads and the
 * container that docs_block_from_file unpacks.
 */
#include "storage/metadata/metadata_files.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/coding.h"
#include "common/parallel.h"
#include "storage/metadata/metadata_format.h"
#include "storage/metadata/metadata_json.h"
#include "storage/metadata/metadata_messages.h"
#include "storage/vector_metadata.h"

namespace mivo {
namespace {

namespace fmt = metadata_format;

Error short_read() { return Error(metadata_msg::short_read()); }

// u32 slot, u32 length, then that many bytes.
bool get_slot_text(Decoder& in, uint32_t& slot, std::string_view& text) {
  // Returns false when any of the three fields runs past the buffer; on success `text` views the
  // bytes in the decoder's input.
  uint32_t len = 0;
  if (!in.get_u32(slot) || !in.get_u32(len)) return false;
  return in.get_raw(len, text);
}

// Room for at most as many items as the remaining bytes could describe.
size_t bounded_count(uint64_t count, size_t remaining) {
  // Keeps a corrupt count from making reserve ask for more entries than the remaining bytes could
  // hold at kMinEntrySize each.
  return static_cast<size_t>(std::min<uint64_t>(count, remaining / fmt::kMinEntrySize));
}

struct ZstdDctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

Result<std::string> zstd_decompress(std::string_view in) {
  // The unique_ptr frees the context on every return path, the error ones included.
  std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return Error("zstd: cannot allocate a decompression context");
  std::string out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  const size_t chunk = ZSTD_DStreamOutSize();
  size_t last = 0;
  // Each pass grows the output by one chunk, lets zstd fill part of it and trims back to what was
  // written, so `out` never ends in unwritten bytes.
  while (src.pos < src.size) {
    const size_t old = out.size();
    out.resize(old + chunk);
    ZSTD_outBuffer dst{out.data() + old, chunk, 0};
    last = ZSTD_decompressStream(ctx.get(), &dst, &src);
    out.resize(old + dst.pos);
    if (ZSTD_isError(last)) return Error(ZSTD_getErrorName(last));
  }
  // Flush what the context still holds after the input is consumed.
  while (last != 0) {
    const size_t old = out.size();
    out.resize(old + chunk);
    ZSTD_outBuffer dst{out.data() + old, chunk, 0};
    last = ZSTD_decompressStream(ctx.get(), &dst, &src);
    out.resize(old + dst.pos);
    if (ZSTD_isError(last)) return Error(ZSTD_getErrorName(last));
    // No output while the frame is still unfinished means the input ended mid-frame; this check
    // also keeps the loop from spinning forever.
    if (dst.pos == 0 && last != 0) return Error(metadata_msg::zstd_truncated());
  }
  return out;
}

}  // namespace

// Checks the bytes against the UTF-8 rules: a lead byte sets how many continuation bytes follow
// and, for some leads, a narrower range for the first of them.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because any two-byte form that starts with them is overlong.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // E0 followed by less than A0 would be overlong; ED followed by more than 9F would encode a
      // UTF-16 surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would go
      // past U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, or a lead above F4, fails at its own offset.
      return metadata_msg::invalid_utf8_sequence(1, i);
    }
    for (size_t k = 1; k <= need; ++k) {
      // The sequence runs past the end, as a lone E2 in the final byte does.
      if (i + k >= n) return metadata_msg::incomplete_utf8_sequence(i);
      const unsigned char b = p[i + k];
      // Only the first continuation byte has the narrowed range; later ones may be anything in
      // 80..BF.
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return metadata_msg::invalid_utf8_sequence(k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

Status decode_snapshot(std::string_view file, std::string_view path, MetadataEntries& entries) {
  if (file.size() < fmt::kMagicSize) return short_read();
  const std::string_view magic = file.substr(0, fmt::kMagicSize);
  // There are two layouts. A v2 ("M2S2") text is a properties object only, and its slot gets no
  // document here; a v1 text parses into a whole VectorMetadata record.
  const bool v2 = magic == fmt::kSnapshotMagic;
  if (!v2 && magic != fmt::kSnapshotMagicV1) {
    return Error(metadata_msg::invalid_snapshot_magic(path, fmt::kSnapshotMagicV1, fmt::kSnapshotMagic, magic));
  }
  if (file.size() < fmt::kSnapshotHeaderSize) return short_read();
  Decoder in(file.substr(fmt::kMagicSize));
  uint64_t count = 0;
  (void)in.get_u64(count);
  // First the entries' places (a cheap walk over the length fields), then
  // their JSON texts parsed in parallel, then the results applied in file
  // order, so a later entry for a slot still replaces an earlier one and the
  // error returned is the first entry's that fails, as a sequential read does.
  std::vector<std::pair<uint32_t, std::string_view>> texts;
  texts.reserve(bounded_count(count, in.remaining()));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t slot = 0;
    std::string_view text;
    // A truncated entry ends the walk. The complete entries before it are still parsed and
    // applied, and the short read is reported afterwards.
    if (!get_slot_text(in, slot, text)) break;
    texts.emplace_back(slot, text);
  }
  const bool cut_short = texts.size() < count;
  std::vector<std::optional<VectorMetadata>> parsed(texts.size());
  std::vector<std::optional<Error>> errors(texts.size());
  constexpr size_t kGrain = 2048;
  // Each index of `parsed` and `errors` is written only by the iteration that handles it.
  // Returning on a failure gives up only the rest of that range.
  parallel_for_ranges(0, texts.size(), kGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (v2) {
        Result<MetadataProperties> props = properties_from_json(texts[i].second);
        if (!props.ok()) {
          errors[i] = props.error();
          return;  // entries after a failure are never applied
        }
        parsed[i].emplace();
        parsed[i]->properties = std::move(props).value();
      } else {
        Result<VectorMetadata> record = vector_metadata_from_json(texts[i].second);
        if (!record.ok()) {
          errors[i] = record.error();
          return;
        }
        parsed[i] = std::move(record).value();
      }
    }
  });
  entries.reserve(entries.size() + texts.size());
  // Applying in file order keeps the last entry for a repeated slot. Worked: with ten entries
  // where the sixth fails, the first five are in `entries` and the sixth's error is returned.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (errors[i]) return std::move(*errors[i]);
    if (!parsed[i]) break;  // not reached: a failure earlier in its range
    entries[texts[i].first] = std::move(*parsed[i]);
  }
  // Reached only once every complete entry has been applied.
  if (cut_short) return short_read();
  return ok_status();
}

bool is_text_snapshot(std::string_view file) {
  return file.size() >= fmt::kMagicSize && file.substr(0, fmt::kMagicSize) == fmt::kSnapshotMagic;
}

Status scan_snapshot(std::string_view file, [[maybe_unused]] std::string_view path, std::vector<SnapshotText>& texts) {
  // Precondition: only the v2 layout can be kept as text; a v1 file has to go through
  // decode_snapshot.
  MIVO_CHECK(is_text_snapshot(file), "scan_snapshot: only an \"M2S2\" snapshot is kept as text");
  if (file.size() < fmt::kSnapshotHeaderSize) return short_read();
  Decoder in(file.substr(fmt::kMagicSize));
  uint64_t count = 0;
  (void)in.get_u64(count);
  // Each json view points into `file`, so that buffer must outlive `texts`.
  texts.clear();
  texts.reserve(bounded_count(count, in.remaining()));
  for (uint64_t i = 0; i < count; ++i) {
    SnapshotText t;
    if (!get_slot_text(in, t.slot, t.json)) break;
    texts.push_back(t);
  }
  const bool cut_short = texts.size() < count;
  // As decode_snapshot: the first entry in file order that fails gives the
  // error.
  std::vector<std::optional<Error>> errors(texts.size());
  constexpr size_t kGrain = 4096;
  parallel_for_ranges(0, texts.size(), kGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // When is_plain_json_object accepts the text, the full parse is skipped.
      if (is_plain_json_object(texts[i].json, texts[i].empty)) continue;
      Result<MetadataProperties> props = properties_from_json(texts[i].json);
      if (!props.ok()) {
        errors[i] = props.error();
        return;
      }
      // The parsed properties only show whether the object is empty; they are dropped at the end
      // of the iteration.
      texts[i].empty = props->empty();
    }
  });
  // Unlike decode_snapshot, nothing is applied anywhere, so the first error in file order is
  // simply returned; `texts` still holds every entry that was read.
  for (std::optional<Error>& e : errors) {
    if (e) return std::move(*e);
  }
  if (cut_short) return short_read();
  return ok_status();
}

// A buffer that does not start with the container magic, even one shorter than the magic, is taken
// as a bare zstd stream.
Result<std::string> docs_block_from_file(std::string_view file, std::string_view path) {
  if (file.size() < fmt::kMagicSize || file.substr(0, fmt::kMagicSize) != fmt::kDocsContainerMagic) {
    return zstd_decompress(file);
  }
  if (file.size() == fmt::kMagicSize) return Error(metadata_msg::docs_container_too_short(path));
  // One codec byte follows the magic. kCodecStored means the payload is the block itself; 1, 3 and
  // 6 are the zstd levels that docs_codec_for picks, and decompression does not need the level.
  const auto codec = static_cast<uint8_t>(file[fmt::kMagicSize]);
  const std::string_view payload = file.substr(fmt::kMagicSize + 1);
  if (codec == fmt::kCodecStored) return std::string(payload);
  if (codec == 1 || codec == 3 || codec == 6) return zstd_decompress(payload);
  return Error(metadata_msg::unsupported_docs_codec(codec, path));
}

// Unlike decode_snapshot, a truncated entry fails the call; documents merged before it stay in
// `entries`.
Status decode_docs_block(std::string_view block, std::string_view path, MetadataEntries& entries) {
  if (block.size() < fmt::kMagicSize) return short_read();
  const std::string_view magic = block.substr(0, fmt::kMagicSize);
  if (magic != fmt::kDocsBlockMagic) {
    return Error(metadata_msg::invalid_docs_magic(path, fmt::kDocsBlockMagic, magic));
  }
  if (block.size() < fmt::kDocsBlockHeaderSize) return short_read();
  Decoder in(block.substr(fmt::kMagicSize));
  uint64_t count = 0;
  (void)in.get_u64(count);
  entries.reserve(entries.size() + bounded_count(count, in.remaining()));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t slot = 0;
    std::string_view text;
    if (!get_slot_text(in, slot, text)) return short_read();
    if (std::optional<std::string> bad = utf8_error(text)) return Error(std::move(*bad));
    // operator[] adds a missing slot with empty properties, and emplace replaces any document
    // already there.
    entries[slot].document.emplace(text);
  }
  return ok_status();
}

// Makes the same checks as decode_docs_block but merges nothing; on an error, `documents` holds
// the entries read so far.
Status scan_docs_block(std::string_view block, std::string_view path,
                       std::vector<std::pair<uint32_t, std::string_view>>& documents) {
  if (block.size() < fmt::kMagicSize) return short_read();
  const std::string_view magic = block.substr(0, fmt::kMagicSize);
  if (magic != fmt::kDocsBlockMagic) {
    return Error(metadata_msg::invalid_docs_magic(path, fmt::kDocsBlockMagic, magic));
  }
  if (block.size() < fmt::kDocsBlockHeaderSize) return short_read();
  Decoder in(block.substr(fmt::kMagicSize));
  uint64_t count = 0;
  (void)in.get_u64(count);
  documents.clear();
  documents.reserve(bounded_count(count, in.remaining()));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t slot = 0;
    std::string_view text;
    if (!get_slot_text(in, slot, text)) return short_read();
    if (std::optional<std::string> bad = utf8_error(text)) return Error(std::move(*bad));
    documents.emplace_back(slot, text);
  }
  return ok_status();
}

Result<MetadataWalReplay> replay_wal(std::string_view file, MetadataEntries& entries, MetadataIndex* index,
                                     const std::function<void(uint32_t)>& before_slot) {
  MetadataWalReplay r;
  // Without the magic the file is ignored: has_magic stays false, end_offset stays 0 and nothing
  // is applied.
  if (file.size() < fmt::kMagicSize || file.substr(0, fmt::kMagicSize) != fmt::kWalMagic) return r;
  r.has_magic = true;
  Decoder in(file.substr(fmt::kMagicSize));
  for (;;) {
    // The offset is absolute in the file, past the magic. Setting end_offset before each record
    // leaves it at the start of a torn or unknown record, and at the file end after a clean
    // finish.
    const uint64_t record_start = fmt::kMagicSize + in.position();
    r.end_offset = record_start;
    uint8_t type = 0;
    // Running out exactly at a record boundary is a clean end, not a tear.
    if (!in.get_u8(type)) return r;
    if (type == fmt::kWalPut) {
      uint32_t slot = 0;
      std::string_view json;
      uint8_t flag = 0;
      // Each break below means the record was cut short, and control falls through to the torn
      // case.
      if (!get_slot_text(in, slot, json)) break;
      // Bad JSON fails the whole replay; records before it stay applied to `entries`.
      MIVO_ASSIGN_OR_RETURN(MetadataProperties props, properties_from_json(json));
      if (!in.get_u8(flag)) break;
      std::optional<std::string> document;
      // Any flag other than kWalHasDocument reads as "no document", so applying the record clears
      // the slot's document.
      if (flag == fmt::kWalHasDocument) {
        uint32_t len = 0;
        std::string_view text;
        if (!in.get_u32(len) || !in.get_raw(len, text)) break;
        if (std::optional<std::string> bad = utf8_error(text)) return Error(std::move(*bad));
        document.emplace(text);
      }
      // Called before the map changes, so the callback sees the slot as it was.
      if (before_slot) before_slot(slot);
      // An existing slot means the index still files the old properties for it.
      auto [it, added] = entries.try_emplace(slot);
      if (!added) r.index_stale = true;
      VectorMetadata& m = it->second;
      m.properties = std::move(props);
      m.document = std::move(document);
      // Once the index is stale, later adds are not filed either, because the caller rebuilds the
      // index from `entries`.
      if (index != nullptr && !r.index_stale) index->add_slot(slot, m.properties);
    } else if (type == fmt::kWalDelete) {
      uint32_t slot = 0;
      if (!in.get_u32(slot)) break;
      if (before_slot) before_slot(slot);
      // Deleting an absent slot changes nothing and leaves the index valid.
      if (entries.erase(slot) != 0) r.index_stale = true;
    } else {
      // An unknown record type ends the replay without marking it torn; end_offset stays at that
      // record's start.
      return r;
    }
    ++r.applied;
  }
  // A record cut short: the tail of an append that did not finish.
  r.torn = true;
  return r;
}

// Writes the layout replay_wal reads: type, slot, length and JSON, then the document flag, then
// length and text when a document is present.
void append_wal_put(std::string& out, uint32_t slot, std::string_view properties_json,
                    const std::optional<std::string>& document) {
  put_u8(out, fmt::kWalPut);
  put_u32(out, slot);
  put_u32(out, static_cast<uint32_t>(properties_json.size()));
  out.append(properties_json);
  put_u8(out, document ? fmt::kWalHasDocument : 0);
  if (document) {
    put_u32(out, static_cast<uint32_t>(document->size()));
    out.append(*document);
  }
}

void append_wal_delete(std::string& out, uint32_t slot) {
  put_u8(out, fmt::kWalDelete);
  put_u32(out, slot);
}

// The thresholds are tested in order, so each one is the upper bound of its tier; blocks below the
// first are stored raw.
uint8_t docs_codec_for(size_t block_size) {
  if (block_size < fmt::kDocsZstdLevel1From) return fmt::kCodecStored;
  if (block_size < fmt::kDocsZstdLevel3From) return 1;
  if (block_size < fmt::kDocsZstdLevel6From) return 3;
  return 6;
}

Result<std::string> encode_docs_file(std::string_view block) {
  const uint8_t codec = docs_codec_for(block.size());
  std::string out(fmt::kDocsContainerMagic);
  put_u8(out, codec);
  if (codec == fmt::kCodecStored) {
    out.append(block);
    return out;
  }
  const size_t header = out.size();
  // ZSTD_compressBound is the worst-case size, so the single ZSTD_compress call always has room;
  // the string is then shrunk to the real size.
  out.resize(header + ZSTD_compressBound(block.size()));
  // The codec byte doubles as the compression level.
  const size_t n = ZSTD_compress(out.data() + header, out.size() - header, block.data(), block.size(), codec);
  if (ZSTD_isError(n)) return Error(ZSTD_getErrorName(n));
  out.resize(header + n);
  return out;
}

}  // namespace mivo
