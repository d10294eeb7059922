// Conversion of C runtime error numbers into the Windows-style codes of `Error`: one table
// for every backend (error.cpp); only the system's text for a number is the backend's.
#pragma once

#include <string>

#include "platform/result.hpp"

namespace qmk::platform {

/// The Windows-style code for an errno value: ENOENT 2 (3 when `parent_missing`),
/// EACCES/EPERM 5, EBUSY/ETXTBSY 32, ENOSPC/EDQUOT 112, EROFS 19, ENAMETOOLONG 206,
/// ENOTDIR 267, EEXIST 183, ENOTEMPTY 145, EXDEV 17, EIO 1117, EINVAL 87, else 0.
uint32_t win_code_from_errno(int err, bool parent_missing = false);

/// The system's own text for an errno value.
std::string errno_text(int err);

/// An `Error` from an errno value; `context` (a path, an operation) prefixes the text.
Error error_from_errno(int err, const std::string& context = {}, bool parent_missing = false);

/// True when `e` says the process or the system ran out of file descriptors,
/// handles or memory (EMFILE, ENFILE, ENOMEM; Windows codes 4, 8, 14, 1450): a
/// failure of the program, not a fact about the file it was working on.
bool out_of_resources(const Error& e);

}  // namespace qmk::platform
