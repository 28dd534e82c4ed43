// What the auth and quota stores share: reading a store file as UTF-8 text,
// and creating a missing one with its default content.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mivo::server {

// True when the file's metadata can be read (following symbolic links). Any
// failure, not only "no such file", counts as missing.
bool store_file_present(const std::string& path);

// Creates the parent directories (mode 0777 less umask) when the path has a
// non-empty parent part, then writes the file (0666 less umask) through a
// temporary file and a rename, so a killed start leaves no torn store.
Status create_store_file(const std::string& path, std::string_view bytes);

// The whole file as text; content that is not valid UTF-8 is an I/O error.
Result<std::string> read_store_text(const std::string& path);

}  // namespace mivo::server
