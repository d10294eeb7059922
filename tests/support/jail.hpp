// The test jail and the scratch environment of every test process.
//
// Every removal and rename the library makes in a test executable first asks
// a guard (installed by jail.cpp, which only test executables link: the
// program never has one) whether its real path lies strictly inside the
// folder named by FERROVANE_TEST_JAIL; when it does not, or when no jail is
// set, the process stops at once with the offending path on standard error.
//
// Before any test runs, each test process (not the command-line tool it
// starts) makes a scratch folder of its own in the temporary folder and
// points HOME, XDG_DATA_HOME, LOCALAPPDATA, TMPDIR (TMP and TEMP on Windows),
// the data folder and the jail at it, so a test that forgets where it is can
// reach neither the user's files nor the real Trash; the scratch folder goes
// when the process ends. A test that removes things narrows the jail to its
// own temporary folder with `JailScope`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmk::testing {

inline constexpr std::string_view JAIL_ENV = "FERROVANE_TEST_JAIL";

/// The scratch folder of this test process (the jail's widest setting).
const std::string& scratch_root();

/// Narrows the jail to `dir` (and the variable to the children started
/// meanwhile) until the end of the scope.
class JailScope {
  public:
    explicit JailScope(const std::string& dir);
    JailScope(const JailScope&) = delete;
    JailScope& operator=(const JailScope&) = delete;
    ~JailScope();

  private:
    std::optional<std::string> saved_;
};

}  // namespace qmk::testing
