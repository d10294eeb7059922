// Process entry: hands the argument list (without the program name) to the
// command line's dispatcher and exits with its code.
#include <oneapi/tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/parallel.hpp"
#include "cli/shortage.hpp"
#include "platform/args.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
    // A thread of a pool that cannot start, or memory that runs out where no
    // caller can be told, ends the command with its one line, not an abort.
    std::set_terminate(qmk::cli::on_terminate);
    // A reader that closes the pipe early must not end the command.
    qmk::platform::ignore_broken_pipe();
    // oneTBB's workers are waited for before the library's own teardown at exit: a worker
    // still starting then (slow to get its stack and heap under a memory limit) would call
    // into state already freed and abort the process.
    oneapi::tbb::task_scheduler_handle tbb_workers{oneapi::tbb::attach{}};
    // On Windows the arguments come from the wide command line, not from argv.
    std::vector<std::string> args = qmk::platform::program_args(argc, argv);
    const int code = qmk::cli::run(args);
    // A worker the system refused keeps oneTBB's teardown waiting for ever: the result is
    // said, so the process ends here, without any teardown.
    if (qmk::cli::workers_stuck()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    (void)oneapi::tbb::finalize(tbb_workers, std::nothrow);
    return code;
}
