// Replacing a directory by a flat copy of another, for snapshot and restore
// jobs, so that a process killed at any moment leaves the target whole: the
// old tree or the new one, never none and never a mix.
//
//   1. The copy is built in a staging directory outside the tenant tree (see
//      job_staging_root), where nothing lists, counts or walks it as a
//      collection, and where no collection or snapshot can share its name.
//   2. An existing target is swapped with the staging directory in one atomic
//      exchange (renameat2 RENAME_EXCHANGE); a missing one gets the staging
//      directory renamed into its place.
//   3. The old tree, now in the staging place, is removed.
// Start-up removes whatever staging a killed job left (clean_job_staging).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mivo::server {

// "<data root>/.jobs\staging": a backslash is refused in every tenant name, so
// no tenant directory can ever be this one.
std::string job_staging_root(const std::string& local_root);

// Copies every top-level regular file of `source` (content and permission
// bits) into `dest`, created with its missing parents. Directories, links and
// other entries are skipped.
Status copy_regular_files(const std::string& source, const std::string& dest);

// Steps 1 to 3 above; `staging` is a path of its own under job_staging_root
// on the target's file system. A failure before the swap leaves the target
// untouched; a failure after it leaves the new target. Either way the staging
// place is emptied as far as it can be.
Status replace_dir_with_copy(const std::string& source, const std::string& target,
                             const std::string& staging);

// Removes the staging root and everything in it.
Status clean_job_staging(const std::string& local_root);

}  // namespace mivo::server
