// Process entry: hands the argument list (without the program name) to the
// command line's dispatcher and exits with its code.
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
    // A reader that closes the pipe early must not end the command.
    qmk::platform::ignore_broken_pipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    return qmk::cli::run(args);
}
