// The programs that hold a file, by name, for the sentence that tells the
// user what to close. Every failure ends in an empty list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmk::procs {

/// The names of the applications that hold `path` (each once, in the
/// system's order: ascending process id on Linux); empty when none is known,
/// when anything fails, or when more than 16 processes hold it.
std::vector<std::string> holders(std::string_view path);

}  // namespace qmk::procs
