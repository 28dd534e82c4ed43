// Test-only crash points. Code that replaces files calls crash_point(name) at
// the moments where a killed process would leave interesting state behind; a
// test forks, arms one name in the child and lets the child run into it, and
// the child ends there at once with _exit, as a killed process would, while
// the parent checks what the files look like. Unarmed, a crash point costs
// one relaxed load.
#pragma once

#include <string_view>

namespace mivo {

void crash_point(std::string_view name);

// Arms `name` in this process (tests only, in the forked child). The process
// exits with `exit_code` when it reaches that crash point.
void arm_crash_point(std::string_view name, int exit_code = 86);

}  // namespace mivo
