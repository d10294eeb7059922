// Reading a file back whole in a test, independently of the library's own readers.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace qmk::testing {

/// The bytes of the file at `path`, or an empty string when it cannot be opened.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qmk::testing
