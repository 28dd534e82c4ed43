/*
 * Names, encodes and decodes segment files. Numbers map to zero-padded names and back, and each
 * record is written with a length prefix and its own CRC. Decoding accepts both the current layout
 * and the older one without magic or CRCs. write_segment stores one encoded file under a key.
 */
#include "storage/segment.h"

#include <cstdio>

#include "common/coding.h"
#include "common/crc32.h"
#include "json/reader.h"
#include "storage/segment_format.h"
#include "storage/storage_backend.h"
#include "storage/storage_core_messages.h"

namespace mivo {

namespace fmt = segment_format;

std::string segment_name(uint64_t number) {
  char buf[32];
  // For example, 42 becomes "seg-00000042.bin". Numbers longer than eight digits are written in
  // full, not cut.
  std::snprintf(buf, sizeof buf, "%0*llu", fmt::kNameDigits, static_cast<unsigned long long>(number));
  return std::string(fmt::kNamePrefix) + buf + std::string(fmt::kNameSuffix);
}

std::optional<uint64_t> parse_segment_number(std::string_view name) {
  // At least one character must lie between prefix and suffix, so "seg-.bin" has no number.
  if (name.size() <= fmt::kNamePrefix.size() + fmt::kNameSuffix.size()) return std::nullopt;
  if (name.substr(0, fmt::kNamePrefix.size()) != fmt::kNamePrefix) return std::nullopt;
  if (name.substr(name.size() - fmt::kNameSuffix.size()) != fmt::kNameSuffix) return std::nullopt;
  std::string_view digits = name.substr(
      fmt::kNamePrefix.size(), name.size() - fmt::kNamePrefix.size() - fmt::kNameSuffix.size());
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Rejects a digit whenever v * 10 + d would pass UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string encode_segment(const std::vector<SegmentRecord>& records) {
  size_t total = fmt::kHeaderSize;
  // The 9 is the u64 id length plus the deleted byte. With the length prefix and the CRC, each
  // record takes 17 bytes plus the id.
  for (const auto& r : records) total += fmt::kLengthSize + 9 + r.id.size() + fmt::kCrcSize;
  std::string out;
  out.reserve(total);
  put_u64(out, records.size());
  out.append(fmt::kMagic);
  for (const auto& r : records) {
    const size_t start = out.size();
    put_u32(out, static_cast<uint32_t>(9 + r.id.size()));
    put_bytes(out, r.id);
    put_bool(out, r.deleted);
    // The CRC covers everything since start: the 4 length bytes and then the body.
    put_u32(out, crc32_ieee(out.data() + start, out.size() - start));
  }
  return out;
}

Result<std::vector<SegmentRecord>> decode_segment(std::string_view bytes, std::string_view name) {
  Decoder dec(bytes);
  uint64_t count = 0;
  if (!dec.get_u64(count)) return Error(storage_msg::segment_too_short(name, bytes.size()));
  const bool has_magic =
      bytes.size() >= fmt::kHeaderSize && bytes.substr(fmt::kCountSize, 4) == fmt::kMagic;
  // The four magic bytes are skipped; the size check above guarantees they are present.
  if (has_magic) {
    std::string_view magic;
    (void)dec.get_raw(4, magic);
  }
  std::vector<SegmentRecord> records;
  for (uint64_t i = 0; i < count; ++i) {
    // Captured before the length is read, so the CRC check covers the length bytes as stored.
    const char* start = dec.rest().data();
    uint32_t len = 0;
    std::string_view body;
    if (!dec.get_u32(len) || !dec.get_raw(len, body))
      return Error(storage_msg::segment_record_cut(name, i, count));
    if (has_magic) {
      uint32_t crc = 0;
      if (!dec.get_u32(crc)) return Error(storage_msg::segment_record_cut(name, i, count));
      if (crc != crc32_ieee(start, fmt::kLengthSize + len))
        return Error(storage_msg::segment_crc_mismatch(name, i));
    }
    Decoder rec(body);
    std::string_view id;
    bool deleted = false;
    if (!rec.get_bytes(id) || !rec.get_bool(deleted) || !json::is_valid_utf8(id))
      return Error(storage_msg::segment_record_undecodable(name, i));
    records.push_back(SegmentRecord{std::string(id), deleted});
  }
  return records;
}

Result<SegmentInfo> write_segment(StorageBackend& backend, const std::string& key,
                                  const std::vector<SegmentRecord>& records) {
  MIVO_TRY(backend.put(key, encode_segment(records)));
  // has_magic is true because encode_segment always writes the magic.
  return SegmentInfo{key, records.size(), true};
}

}  // namespace mivo
