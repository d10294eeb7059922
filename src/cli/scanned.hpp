// A folder scanned for a view or cleanup command, its tree locked to the end
// of the command.
//
// A scan that fails, or whose root went away during the walk, ends the
// command with exit code 1 and the walk's message on standard error (a walk
// that ran out of memory has freed its tree by then). The `scan` command says
// memory that ran out in the walk's own words, which name the tree; the
// developer commands say the one line every step of theirs says for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tree/tree.hpp"
#include "core/walk/scan.hpp"

namespace qmk::cli {

struct Scanned {
    scan::ScanResult result;
    std::optional<scan::Guarded<Tree>::Guard> guard;
    /// The local folder a Windows-style root is mapped to; empty for a root of this machine.
    std::string native_root;

    const Tree& tree() const { return **guard; }
};

/// Ends the command with exit code 1 and the walk's failure `message` on standard error.
[[noreturn]] void scan_failed(std::string_view message);

/// Scans `path`; a failed walk, or one whose root went away, ends the command
/// with exit code 1 and the reason on standard error.
scan::ScanResult scan_or_fail(const std::string& path, const scan::ScanOptions& opts = {},
                              platform::DirLister& lister = platform::native_dir_lister());

/// As `scan_or_fail`, for a developer command: a walk that ran out of memory
/// ends it with the one line of memory (cli::NO_MEMORY_LINE).
scan::ScanResult scan_or_end(const std::string& path, const scan::ScanOptions& opts = {});

/// Scans `path` with the default options (as `scan_or_end`) and locks the tree.
void scan_locked(const std::string& path, Scanned& s);

}  // namespace qmk::cli
