// The cause shown after a fatal start-up text, in a diagnostic form: an
// operating-system error with its number, kind and message, so an operator
// can search for it; any other error by its text (a JSON error already names
// its line and column).
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "common/error.h"

namespace mivo::server {

// "Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }"
std::string os_error_diagnostic(int errnum);
std::string error_diagnostic(const Error& error);
std::string error_code_diagnostic(const boost::system::error_code& ec);

}  // namespace mivo::server
