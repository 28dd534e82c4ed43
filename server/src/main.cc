// mivo_server: configured by environment variables only (see settings.h).
#include "app/server_main.h"

int main() { return mivo::server::server_main(); }
