// The threads of the library's own file work (the mover's walk, survey, copy, check and probes,
// the delete engine's removal): a crew of threads for one step of an operation, started from the
// thread that asks and kept until the crew ends, on a pool of the library's own (workpool),
// never on oneTBB's.
//
// oneTBB starts its workers when work first asks for them, and a worker starts the next ones
// from inside itself: where the system refuses such a thread (a limit on memory leaves no room
// for its stack, the user's threads are all taken) oneTBB throws on that worker and the process
// ends. The command line caps oneTBB's workers before any work (cli/parallel.hpp); a program
// that calls the library directly has set up nothing of the kind. A crew starts its threads
// itself: a thread the system refuses means fewer threads, the asking thread alone at worst,
// never a failure and never the end of the process.
//
// How many: one a processor, the asking thread among them, no more than the caller lets its
// parallel work have (the oneTBB arena it runs in and oneTBB's cap on the process, the setting a
// caller already gives the library's other parallel work: read, never used to start a thread), no
// more than its work has ranges for (starting a thread costs more than a small step takes, the more
// so under Wine; a crew whose later work has more starts again with more), and under a limit no
// more than it leaves room for: threads whose stacks and buffers take at most half of the memory
// left, at most half of the threads the user may still start. Where that is none the asking thread
// does the work alone and no thread is started. Under a limit on memory the allocator is also kept
// from making a heap of its own for every thread (64 MiB of address space each with glibc) beyond
// what an eighth of the memory left holds: a heap it could make at one limit and not at a lower one
// would leave the work less room at the higher limit than at the lower.
//
// A crew does one kind of work at a time: `for_ranges`, or a job `start`ed and `finish`ed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qmk::crew {

/// The threads a crew of at most `most` (the asking thread among them; 0: one a processor)
/// starts beside the asking thread under the caller's setting and the limits that hold now; 0
/// where that thread works alone.
std::size_t threads_for(std::size_t most = 0);

class Crew {
  public:
    /// A crew of at most `most` threads, the asking thread among them (0: one a processor),
    /// named "<name>-N"; none is started before its first work.
    explicit Crew(std::string name, std::size_t most = 0);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    /// Runs `body(begin, end)` on ranges of at most `grain` indices (fewer towards the end, so
    /// that the threads end together) that cover [0, n) in their order, at once on the crew's
    /// threads and the asking one; returns once every range ran.
    /// The first exception a range let out is thrown here then, and no range starts after it.
    void for_ranges(std::size_t n, std::size_t grain,
                    const std::function<void(std::size_t, std::size_t)>& body);

    /// Starts `job` on a thread of the crew, and returns; where no thread could start, `finish`
    /// runs it.
    void start(std::function<void()> job);
    /// Returns once the job `start`ed ran; throws what it let out.
    void finish();

    /// The threads started beside the asking one.
    std::size_t threads() const;

  private:
    struct Pool;
    // The crew's threads for work that could use `wanted` beside the asking thread, started
    // the first time and again, more of them, when more are wanted than were asked for and
    // the limits allowed: false where the asking thread works alone.
    bool ready(std::size_t wanted);

    std::string name_;
    std::size_t most_;
    bool tried_ = false;
    std::size_t asked_ = 0;    // threads last asked of the system
    std::size_t allowed_ = 0;  // what the limits allowed then
    std::unique_ptr<Pool> pool_;
    std::function<void()> waiting_;  // a job `start` could not hand to a thread
};

}  // namespace qmk::crew
