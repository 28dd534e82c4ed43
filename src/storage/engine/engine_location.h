// The storage location of Engine::open: a plain path or a file:// URI, turned
// into the local directory the storage backend is rooted at. Cloud locations
// (s3://, gs://, az://) are refused: this build has no cloud backend.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mivo {

// The local path of `location`:
//   - fewer than 5 bytes, or anything that is not one of the schemes below:
//     the text itself as a path;
//   - "gs://", "az://", "s3://": refused with their messages;
//   - "file://" (at least 7 bytes): the host must be empty or "localhost"
//     (any case), the path must begin "/"; a query or fragment is dropped,
//     "." and ".." segments are resolved, and every segment is percent-decoded
//     and joined by "/". A segment that decodes to a "/" or a NUL byte, a
//     port, or a malformed host cannot name a local path.
// A NUL byte in the location, or in what it decodes to, is refused: the path
// would be cut short at it and name another directory.
Result<std::string> resolve_storage_location(std::string_view location);

// Refuses a text that holds a NUL byte; `what` names it in the message.
Status check_no_nul(std::string_view text, std::string_view what);

}  // namespace mivo
