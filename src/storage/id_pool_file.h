// live_ids.bin: the id pool as written at every flush and close, in its dense,
// sparse or zstd-compressed form (layouts in id_pool_format.h). Reading is
// IdPool::load / IdPool::decode (declared in id_pool.h, defined with these).
#pragma once

#include <string>

#include "common/error.h"

namespace mivo {

class IdPool;
class StorageBackend;

// The bytes of live_ids.bin for the pool: dense when the pool's dense flag is
// set, else sparse, compressed when the body is at least 4096 bytes and the
// frame saves more than 256 bytes.
Result<std::string> encode_id_pool(const IdPool& pool);

// The sparse body alone (what follows the sparse magic, and what the
// compressed form compresses).
std::string encode_sparse_body(const IdPool& pool);

// Writes live_ids.bin into dir and puts the same bytes to the backend. The
// local file is replaced through a ".tmp" sibling and a rename, so a crash
// leaves the previous file or the new one, never a torn one.
Status persist_id_pool(const IdPool& pool, const std::string& dir, StorageBackend& backend);

}  // namespace mivo
