// The command line's entry: dispatch of the command words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmk::cli {

/// Runs one command line (the arguments after the program name) and returns the exit code.
int run(const std::vector<std::string>& args);

/// The help text that --help prints.
std::string_view help_text();

}  // namespace qmk::cli
