// What the tests of outside programs look at after a run: whether a process
// still exists (a zombie counts) and what is left of a process group.
#pragma once

#include <cstdint>

namespace qmk::testing {

/// True while the process exists in any state, a zombie included.
bool process_exists(int64_t pid);

/// The number of processes in the process group `pgid` (always 0 on Windows).
int processes_in_group(int64_t pgid);

}  // namespace qmk::testing
