// oneTBB's workers for the commands that hash, count links or search on them, under a limit
// on the address space or on private writable memory (`ulimit -v`, `ulimit -d`).
//
// oneTBB starts a worker when work first asks for one, from whichever thread asks, also from
// a worker in the middle of a task. Under a limit the stack of a late worker may
// find no room left, and oneTBB then throws from inside itself: on a worker the process ends,
// and thrown while a task is handed out it leaves the parallel loop waiting for ever. So a
// command that runs work on oneTBB fixes its workers before anything else takes the room: as
// many as the limit leaves space for (a stack and a share of heap each, within half of what is
// left), started at once, and never more for the rest of the process. Without a limit nothing
// changes.
#pragma once

#include <cstddef>

namespace qmk::cli {

class ParallelWorkers {
  public:
    /// Under either limit: caps oneTBB's workers to what it leaves room for and
    /// starts them; otherwise nothing.
    ParallelWorkers();
    ParallelWorkers(const ParallelWorkers&) = delete;
    ParallelWorkers& operator=(const ParallelWorkers&) = delete;

    /// The threads oneTBB may use, the caller's included; 0 when no cap was set.
    std::size_t cap() const { return cap_; }

  private:
    std::size_t cap_ = 0;
};

}  // namespace qmk::cli
