// Pins TZ for one test and puts the old value back at the end.
#pragma once

#include "support/env_guard.hpp"

namespace qmk::testing_support {

class TzGuard {
  public:
    explicit TzGuard(const char* tz) : env_("TZ", tz) {}

  private:
    testing::EnvGuard env_;
};

}  // namespace qmk::testing_support
