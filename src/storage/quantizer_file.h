// quantizer.bin: the collection's ProdQuantizer, written once when the
// collection is created and read at every later open. Layout:
// quantizer_file_format.h. The dense rotation matrix is stored as bf16, so a
// quantizer read back rotates with the rounded matrix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "quantizer/prod.h"

namespace mivo {

class StorageBackend;

// The body alone, and the whole file (magic, version, body).
std::string encode_quantizer_body(const ProdQuantizer& q);
std::string encode_quantizer_file(const ProdQuantizer& q);

// Decodes one body. Fails with "io error: unexpected end of file" when the
// bytes end early (a count larger than the bytes left fails so, before any
// allocation), or with the texts of a bad option tag or boolean byte. Fields
// are not checked against each other here.
Result<ProdQuantizer> decode_quantizer_body(std::string_view bytes);

// Checks that the parts of a decoded quantizer fit together: 2^b centroids,
// sign and matrix lengths that match d and n, and the same d in both stages.
// Without this a damaged file would turn into out-of-bounds reads when the
// first vector is quantized. `path` names the file in the message.
Status validate_quantizer(const ProdQuantizer& q, std::string_view path);

// The whole file: versioned or bare body, then validate_quantizer. `path` is
// used only in messages.
Result<ProdQuantizer> decode_quantizer_file(std::string_view bytes, std::string_view path);

// quantizer.bin and manifest.json must describe the same collection.
Status check_quantizer_matches_manifest(const ProdQuantizer& q, uint64_t manifest_d, uint64_t manifest_b,
                                        std::string_view path);

// Writes dir/quantizer.bin (replaced whole through a ".tmp" sibling), then
// puts the same bytes to the backend.
Status save_quantizer(const std::string& dir, StorageBackend& backend, const ProdQuantizer& q);

// Reads dir/quantizer.bin. When it is missing, fetches the backend's copy,
// writes it back locally and decodes it; with neither, "Quantizer state not
// found".
Result<ProdQuantizer> load_quantizer(const std::string& dir, StorageBackend& backend);

}  // namespace mivo
