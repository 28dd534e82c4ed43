// One server per data root: an exclusive flock on "<data root>/mivo_server.lock",
// held for the life of the process (the kernel drops it when the process ends,
// however it ends). A second server on the same root stops before it reads or
// writes any store or collection file.
#pragma once

#include <string>

#include "common/error.h"
#include "common/file.h"

namespace mivo::server {

inline constexpr std::string_view kDataRootLockName = "mivo_server.lock";

// "<root>/mivo_server.lock"; "mivo_server.lock" for an empty root.
std::string data_root_lock_path(const std::string& local_root);

// Creates the data root when missing, then takes the lock without waiting.
Result<UniqueFd> lock_data_root(const std::string& local_root);

}  // namespace mivo::server
