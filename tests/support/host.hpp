// What the tests run on, for the few tests whose subject exists only on one
// system (POSIX path rules, mount points) or that Wine cannot do.
#pragma once

namespace qmk::testing {

/// True in the Windows build (on Windows or under Wine).
bool windows_host();

/// True when the Windows build runs under Wine.
bool wine_host();

/// True when the tests, and the programs they start, are built with the sanitizers, whose
/// shadow memory needs the whole address space and whose leak check at exit needs a thread and
/// descriptors of its own.
#if defined(QMK_SANITIZED_TESTS) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

}  // namespace qmk::testing
