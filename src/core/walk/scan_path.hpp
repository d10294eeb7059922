// Roots of a folder walk: the text a user gives made absolute and normalised.
//
// A root that begins with a drive ("C:...") or "\\\\" follows the Windows full-path rules:
// "/" reads as "\\", "." and ".." are folded without climbing above the drive or share, a
// "\\\\?\\" prefix is taken as given and then dropped, and the NT form ("\\??\\C:\\x")
// comes with it; on this machine such a drive reaches its files through the mount point of the
// drive table, and a letter the table leaves out is a relative folder "x:" when there is one
// (else an invalid drive). Any other root is a path of this machine, made absolute against the
// current folder lexically (links are not resolved). The root's text is the WTF-8 form of its
// bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::scan {

/// A root as text and as the paths that open it.
struct NtPath {
    std::string text;    // normalised root text (WTF-8): the tree's root name
    std::u16string nt;   // Windows rules: the NT path ("\??\C:\x"); empty for a POSIX root
    std::string native;  // the bytes handed to this machine's file system (empty: none)
};

/// Normalises a root. Errors: "cannot make an empty path absolute" for an
/// empty path; the system's error when it cannot be made absolute.
Result<NtPath> nt_path(std::string_view path);

/// The Windows rules alone: `path` made absolute by the full-path rules
/// ("\\?\" kept as given; a relative path against `cwd`, itself a Windows
/// path), then normalised. `native` is left empty.
Result<NtPath> nt_path_windows(std::string_view path, std::string_view cwd = {});

}  // namespace qmk::scan
