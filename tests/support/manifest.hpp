// A BLAKE3 manifest of a folder: one digest over every entry below it (its
// relative path, its kind, a link's target, a file's content), links never
// followed. Equal manifests before and after an operation show that nothing
// in the folder was changed, removed or added.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/blake3.hpp"
#include "support/files.hpp"

namespace qmk::testing {

struct Manifest {
    size_t entries = 0;
    std::string digest;  // hexadecimal
    bool operator==(const Manifest&) const = default;
};

inline Manifest manifest_of(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path& p = it->path();
        std::string line = fs::relative(p, dir).generic_string();
        const auto st = fs::symlink_status(p);
        if (fs::is_symlink(st)) {
            line += " -> " + fs::read_symlink(p).generic_string();
        } else if (fs::is_directory(st)) {
            line += "/";
        } else if (fs::is_regular_file(st)) {
            blake3::Hasher h;
            h.update(slurp(p.string()));
            line += " ";
            for (uint8_t b : h.finalize()) {
                static const char* const HEX = "0123456789abcdef";
                line += HEX[b >> 4];
                line += HEX[b & 15];
            }
        } else {
            line += " (special)";
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    blake3::Hasher all;
    for (const auto& l : lines) all.update(l + "\n");
    Manifest m;
    m.entries = lines.size();
    for (uint8_t b : all.finalize()) {
        static const char* const HEX = "0123456789abcdef";
        m.digest += HEX[b >> 4];
        m.digest += HEX[b & 15];
    }
    return m;
}

}  // namespace qmk::testing
