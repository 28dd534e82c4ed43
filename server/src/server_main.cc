/*
 * Defines server_main, which does no work and returns 0.
 */
#include "server_main.h"

namespace mivo::server {

int server_main() { return 0; }

}  // namespace mivo::server
