// Whole-file replacement that a crash cannot tear: the bytes go to the
// sibling "<path>.tmp", which is then renamed over the file. A process killed
// at any moment leaves either the old file or the new one (and perhaps a stale
// tmp sibling, which the next replacement overwrites). No sync: the failure
// this guards against is a killed process, not a lost machine.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mivo {

// Creates the file (mode 0666 before the umask) or replaces it whole. On
// failure the tmp sibling is removed and the old file is left as it was; the
// error is the operating system's.
Status replace_file(const std::string& path, std::string_view bytes);

}  // namespace mivo
