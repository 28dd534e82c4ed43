// The program: start-up in order, then serving until the process is killed.
// A failed start-up step writes "<fixed text>: <cause>" to standard error and
// exits with status 101.
#pragma once

namespace mivo::server {

inline constexpr int kFatalExitCode = 101;

int server_main();

}  // namespace mivo::server
