// Conversion of C runtime error numbers into the Windows-style codes of `Error`: one table
// for every backend (error.cpp); only the system's text for a number is the backend's.
//
// How an OS error reads in every message: the system's text for the number it gave, then
// " (os error N)" with that same number. The number is the system's own: the errno on POSIX
// (the Windows code beside it is this program's translation, and "os error 5" next to a Linux
// text would name EIO), the Windows code on Windows. A message that also wants the Windows
// code shows it on its own, and only when there is one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

/// `text` followed by " (os error N)": the one form of a system's message with its number.
std::string with_os_number(std::string_view text, int64_t number);

/// The text of an OS error without any context a lower layer put before it: the system's
/// message for its own number with that number (see above). An error that is not the
/// system's answer, or has no number of this system, gives its message.
std::string os_error_text(const Error& e);

/// True when `e` says the process or the system ran out of file descriptors,
/// handles or memory (EMFILE, ENFILE, ENOMEM; Windows codes 4, 8, 14, 1450): a
/// failure of the program, not a fact about the file it was working on.
bool out_of_resources(const Error& e);

/// True when `e` says a quota on the disk was reached (EDQUOT; Windows code 1295): the disk
/// may have room, the user or the folder has no more of it.
bool over_quota(const Error& e);

/// True when the system refused memory, or room for a thread, for want of memory: ENOMEM, or
/// EAGAIN while another thread's stack would not fit now (`thread_stack_fits`: a thread refused
/// its stack answers EAGAIN, as one past the limit on the user's threads does). Ask it right
/// after the refusal.
bool for_want_of_memory(const Error& e);

/// True when `e` says the process or the system ran out of file descriptors or
/// handles (EMFILE, ENFILE; Windows code 4): one of `out_of_resources`.
bool out_of_descriptors(const Error& e);

}  // namespace qmk::platform
