/*
 * Encodes and decodes one write-ahead log payload: five length-prefixed byte strings, two floats
 * and a deleted byte, in the order wal_format.h fixes. The parts overload does the encoding, and
 * the struct overload forwards its fields to it. Decoding reads every field into views over the
 * payload and copies into out only after all checks pass, so a failed decode leaves out as it was.
 */
#include "storage/wal_entry.h"

#include "common/coding.h"
#include "json/reader.h"
#include "storage/storage_core_messages.h"
#include "storage/wal_format.h"

namespace mivo {

void encode_wal_payload(std::string_view id, std::string_view packed_indices,
                        std::string_view qjl_signs, float gamma, float norm,
                        std::string_view metadata_json, bool deleted, std::string_view raw_vector,
                        std::string& out) {
  put_bytes(out, id);
  put_bytes(out, packed_indices);
  put_bytes(out, qjl_signs);
  put_f32(out, gamma);
  put_f32(out, norm);
  put_bytes(out, metadata_json);
  put_bool(out, deleted);
  put_bytes(out, raw_vector);
}

void encode_wal_payload(const WalEntryPacked& e, std::string& out) {
  encode_wal_payload(e.id, e.packed_indices, e.qjl_signs, e.gamma, e.norm, e.metadata_json,
                     e.deleted, e.raw_vector, out);
}

bool decode_wal_payload(std::string_view payload, uint32_t version, WalEntryPacked& out,
                        std::string& reason) {
  Decoder dec(payload);
  std::string_view id, packed, signs, meta, raw;
  float gamma = 0, norm = 0;
  uint8_t deleted = 0;
  // Each failure sets reason and yields false through the comma operator; the message names the
  // first field that ran out of bytes.
  if (!dec.get_bytes(id)) return reason = storage_msg::wal_field_cut("id"), false;
  if (!json::is_valid_utf8(id)) return reason = storage_msg::wal_field_not_utf8("id"), false;
  if (!dec.get_bytes(packed)) return reason = storage_msg::wal_field_cut("packed_indices"), false;
  if (!dec.get_bytes(signs)) return reason = storage_msg::wal_field_cut("qjl_signs"), false;
  if (!dec.get_f32(gamma)) return reason = storage_msg::wal_field_cut("gamma"), false;
  if (!dec.get_f32(norm)) return reason = storage_msg::wal_field_cut("norm"), false;
  if (!dec.get_bytes(meta)) return reason = storage_msg::wal_field_cut("metadata_json"), false;
  if (!json::is_valid_utf8(meta)) return reason = storage_msg::wal_field_not_utf8("metadata_json"), false;
  if (!dec.get_u8(deleted)) return reason = storage_msg::wal_field_cut("deleted"), false;
  // The flag is read as a whole byte, so a value such as 2 is rejected rather than taken as true.
  if (deleted > 1) return reason = storage_msg::wal_bad_deleted_flag(deleted), false;
  // A version-5 payload ends after the deleted byte, so raw stays empty and the assign below
  // clears any earlier out.raw_vector.
  if (version > wal_format::kVersionWithoutRaw && !dec.get_bytes(raw))
    return reason = storage_msg::wal_field_cut("raw_vector"), false;
  out.id.assign(id);
  out.packed_indices.assign(packed);
  out.qjl_signs.assign(signs);
  out.gamma = gamma;
  out.norm = norm;
  out.metadata_json.assign(meta);
  out.deleted = deleted == 1;
  out.raw_vector.assign(raw);
  return true;
}

}  // namespace mivo
