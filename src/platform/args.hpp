// The program's arguments as the command line sees them.
#pragma once

#include <string>
#include <vector>

namespace qmk::platform {

/// The arguments after the program's name. On POSIX the bytes of `argv` as
/// given; on Windows `argc` and `argv` (which hold the ANSI code page's lossy
/// form) are ignored and the wide command line is split and turned into
/// UTF-8, an unpaired surrogate kept as WTF-8.
std::vector<std::string> program_args(int argc, char** argv);

}  // namespace qmk::platform
