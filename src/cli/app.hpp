// The command line's entry: dispatch of the command words.
#pragma once

#include <string>
#include <vector>

namespace qmk::cli {

/// Runs one command line (the arguments after the program name) and returns the exit code.
int run(const std::vector<std::string>& args);

}  // namespace qmk::cli
