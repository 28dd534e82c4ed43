/*
 * Turns start-up errors into the text shown after a fatal message: an errno value becomes its
 * number, a kind word from errno_kind and the system message, and any other error keeps its own
 * text or message.
 */
#include "app/startup_diagnostic.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace mivo::server {

namespace {

// Unlisted errno values give "Uncategorized"; EACCES and EPERM share one kind, as do EMFILE and
// ENFILE.
std::string_view errno_kind(int e) {
  switch (e) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ECONNREFUSED: return "ConnectionRefused";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINVAL: return "InvalidInput";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EAGAIN: return "WouldBlock";
    case EMFILE:
    case ENFILE: return "TooManyOpenFiles";
    default: return "Uncategorized";
  }
}

}  // namespace

std::string os_error_diagnostic(int errnum) {
  char buf[256];
  // This strerror_r form returns a char pointer that may point into buf or at static text, so the
  // returned pointer is printed, not buf.
  const char* text = ::strerror_r(errnum, buf, sizeof(buf));
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", errnum, errno_kind(errnum),
                     text);
}

std::string error_diagnostic(const Error& error) {
  // An errno of 0 means the error carries no OS code, so only its text is shown.
  if (error.os_errno() != 0) return os_error_diagnostic(error.os_errno());
  return error.text();
}

std::string error_code_diagnostic(const boost::system::error_code& ec) {
  // Only system-category codes hold errno values; codes from other categories use their own
  // message.
  if (ec.category() == boost::system::system_category()) return os_error_diagnostic(ec.value());
  return ec.message();
}

}  // namespace mivo::server
