// Process entry: hands the argument list (without the program name) to the
// command line's dispatcher and exits with its code.
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "platform/args.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
    // A reader that closes the pipe early must not end the command.
    qmk::platform::ignore_broken_pipe();
    // On Windows the arguments come from the wide command line, not from argv.
    std::vector<std::string> args = qmk::platform::program_args(argc, argv);
    return qmk::cli::run(args);
}
