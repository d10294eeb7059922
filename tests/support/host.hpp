// What the tests run on, for the few tests whose subject exists only on one
// system (POSIX path rules, mount points) or that Wine cannot do.
#pragma once

namespace qmk::testing {

/// True in the Windows build (on Windows or under Wine).
bool windows_host();

/// True when the Windows build runs under Wine.
bool wine_host();

}  // namespace qmk::testing
