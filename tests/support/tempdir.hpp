// A fresh temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/tree/pathstyle.hpp"
#include "platform/userdirs.hpp"

namespace qmk::testing {

class TempDir {
  public:
    TempDir() {
        auto made = platform::make_private_temp_dir("qmk-test-");
        if (!made) std::abort();
        path_ = std::move(*made);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

    /// A path below the folder as the program prints it: `rel` (written with
    /// "/") joined with the folder's own path style, "\\" on Windows.
    std::string native(std::string_view rel) const {
        const pathstyle::Style style = pathstyle::of_root(path_);
        std::string out = path_;
        for (std::string_view part : pathstyle::split(pathstyle::Style::Posix, rel)) {
            pathstyle::append(style, out, part);
        }
        return out;
    }

    /// Writes a file below the folder, creating its parent folders.
    std::string write(std::string_view rel, std::string_view content) const {
        std::string p = *this / rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    std::string mkdir(std::string_view rel) const {
        std::string p = *this / rel;
        std::filesystem::create_directories(p);
        return p;
    }

  private:
    std::string path_;
};

}  // namespace qmk::testing
