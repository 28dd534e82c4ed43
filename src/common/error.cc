#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace mivo {

void fatal(const std::string& text) { throw InternalError(text); }

bool Error::is_not_found() const { return os_errno_ == ENOENT; }

Error os_error(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the message (maybe not in buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(msg) + " (os error " + std::to_string(errnum) + ")", errnum);
}

}  // namespace mivo
