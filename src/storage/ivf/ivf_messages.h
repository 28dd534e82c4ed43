// User-facing texts of the IVF coarse index: ivf.bin's loader, the engine's
// warnings about it and the build's argument error. Call sites use these
// functions and never format such text inline; tests spell them out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::ivf_msg {

std::string invalid_magic();  // "invalid IVF file magic"
// The body ends inside `field`.
std::string body_truncated(std::string_view field);
// The body decodes but its parts disagree.
std::string inconsistent(std::string_view field, std::string_view expected, std::string_view found);

// The line printed at open for an ivf.bin that cannot be used; ends with "\n".
std::string damaged_warning(std::string_view path, std::string_view reason);
// The line printed at open for an index built before the slots changed.
std::string stale_warning(uint64_t index_slots, uint64_t pool_slots);

std::string n_clusters_zero();  // "create_coarse_index requires n_clusters >= 1"

}  // namespace mivo::ivf_msg
