/*
 * Holds a single process-wide crash point: arming stores the name and exit code and then sets the
 * flag. crash_point ends the process at once when it reaches the armed name.
 */
#include "storage/crash_point.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace mivo {

namespace {

std::atomic<bool> g_armed{false};
std::string g_name;  // written once, before g_armed is set
int g_exit_code = 0;

}  // namespace

void crash_point(std::string_view name) {
  // This acquire pairs with the release store in arm_crash_point, so a thread that sees the flag
  // set also sees g_name and g_exit_code. Unarmed calls return before any string comparison.
  if (!g_armed.load(std::memory_order_acquire)) return;
  // _exit skips destructors, atexit handlers and stdio flushing, so nothing further is written.
  if (name == g_name) ::_exit(g_exit_code);
}

void arm_crash_point(std::string_view name, int exit_code) {
  g_name = std::string(name);
  g_exit_code = exit_code;
  g_armed.store(true, std::memory_order_release);
}

}  // namespace mivo
