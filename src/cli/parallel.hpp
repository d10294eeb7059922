// oneTBB's workers for the commands that hash, count links or search on them, under a limit
// on the address space or on private writable memory (`ulimit -v`, `ulimit -d`), or on the
// threads of the user (`ulimit -u`).
//
// oneTBB starts a worker when work first asks for one, from whichever thread asks, also from
// a worker in the middle of a task. Under a limit the system may refuse that thread (no room
// for its stack, or the user's threads all taken, by this process or another of the user), and
// oneTBB then throws from inside itself: on a worker the process ends, and on the thread that
// handed out work the worker stays "starting" in oneTBB for good, so that a parallel loop may
// wait for ever, and so does oneTBB's teardown at exit once the command has said its result.
// So a command that runs work on oneTBB fixes its workers before anything else takes the room:
// as many as the limits leave space for (a stack and a share of heap each, within half of the
// memory left; at most half of the threads the user may still start, so that the command's own
// pools and the user's other programs keep theirs), started at once, and never more for the
// rest of the process. Any other command gets no worker at all under a limit: what it runs on
// oneTBB runs on its own thread. Without a limit (or with one on threads that leaves more than
// any pool here asks for, as an ordinary user's own does) nothing changes.
#pragma once

#include <cstddef>

namespace qmk::cli {

class ParallelWorkers {
  public:
    /// Under a limit: caps oneTBB's workers, for a command that runs work on oneTBB
    /// (`parallel`) to what the limits leave room for, started at once; for any other to none.
    /// Without a limit nothing.
    explicit ParallelWorkers(bool parallel);
    ParallelWorkers(const ParallelWorkers&) = delete;
    ParallelWorkers& operator=(const ParallelWorkers&) = delete;

    /// The threads oneTBB may use, the caller's included; 0 when no cap was set.
    std::size_t cap() const { return cap_; }

  private:
    std::size_t cap_ = 0;
};

/// The cap that holds for the rest of the process (see `ParallelWorkers::cap`); 0 when none.
std::size_t worker_cap();

/// True once the system refused a worker oneTBB had asked for: oneTBB keeps waiting for it,
/// and its teardown would never end, so the process ends without it.
bool workers_stuck();

}  // namespace qmk::cli
