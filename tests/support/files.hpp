// Writing a file and reading it back whole in a test, independently of the library's own
// readers and writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qmk::testing {

/// A last-write time older than any search in the tests (2020).
inline constexpr int64_t PAST = 1'600'000'000;

/// Writes `data` to `path`, replacing what was there.
inline void spit(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

/// Writes `text` to `path`, making the folders on the way first.
inline void put(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    spit(path, text);
}

/// The bytes of the file at `path`, or an empty string when it cannot be opened.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qmk::testing
