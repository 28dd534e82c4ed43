// Byte-level readers and writers of metadata.bin, metadata.docs.zst and
// metadata.wal. They work on whole files in memory; MetadataStore does the
// file system work around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/metadata/metadata_entries.h"
#include "storage/metadata/metadata_index.h"

namespace mivo {

// Fills `entries` from a whole metadata.bin; a later entry for a slot
// replaces an earlier one. `path` only names the file in messages.
Status decode_snapshot(std::string_view file, std::string_view path, MetadataEntries& entries);

// One entry of a snapshot in its file form.
struct SnapshotText {
  uint32_t slot = 0;
  bool empty = false;     // the properties object has no member
  std::string_view json;  // the compact properties object, in the file bytes
};

// Whether a whole metadata.bin starts with "M2S2" (properties objects, which
// scan_snapshot can keep as text); anything else goes to decode_snapshot.
bool is_text_snapshot(std::string_view file);

// The entries of a whole "M2S2" metadata.bin in file order, every text
// checked as decode_snapshot checks it (and failing as it fails) but kept as
// text. Texts that is_plain_json_object cannot vouch for are parsed to learn
// their verdict, and the parse thrown away.
Status scan_snapshot(std::string_view file, std::string_view path, std::vector<SnapshotText>& texts);

// The documents block held by a whole metadata.docs.zst (container or bare
// zstd stream).
Result<std::string> docs_block_from_file(std::string_view file, std::string_view path);

// Merges the documents of a block into `entries`: a slot gets the document
// (replacing any), and a slot without an entry is added with empty properties.
Status decode_docs_block(std::string_view block, std::string_view path, MetadataEntries& entries);

// The documents of a block in block order, checked as decode_docs_block
// checks them; the texts point into `block`.
Status scan_docs_block(std::string_view block, std::string_view path,
                       std::vector<std::pair<uint32_t, std::string_view>>& documents);

// What replaying a whole metadata.wal did.
struct MetadataWalReplay {
  size_t applied = 0;         // records applied
  bool has_magic = false;     // false: the file was ignored
  bool torn = false;          // the last record was cut short
  uint64_t end_offset = 0;    // where reading stopped: file end, or the start
                              // of a torn or unknown record, or 0 without magic
  bool index_stale = false;   // a record replaced or removed an existing entry
};

// Applies the records of a whole metadata.wal to `entries`. A record cut short
// at the end stops the replay (torn = true) without failing it; a put record
// with bad JSON or a bad document fails it.
// With `index`, the index of `entries` as they were before the replay, the
// records that add a slot are filed in it as they are applied; the first
// record that replaces or removes an existing entry sets index_stale and the
// index is left alone from there on (the caller rebuilds it).
// With `before_slot`, it is called with a record's slot before the record
// is applied (the store parses entries it still keeps as text there).
Result<MetadataWalReplay> replay_wal(std::string_view file, MetadataEntries& entries, MetadataIndex* index = nullptr,
                                     const std::function<void(uint32_t)>& before_slot = {});

// Log records, appended to `out`. The JSON text is the compact properties
// object.
void append_wal_put(std::string& out, uint32_t slot, std::string_view properties_json,
                    const std::optional<std::string>& document);
void append_wal_delete(std::string& out, uint32_t slot);

// The codec byte (0 or the zstd level) for a documents block of `block_size`.
uint8_t docs_codec_for(size_t block_size);

// The whole metadata.docs.zst content for a documents block.
Result<std::string> encode_docs_file(std::string_view block);

// Nothing for valid UTF-8, else the decoder's error text.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace mivo
