// Pins TZ for one test and puts the old value back at the end.
#pragma once

#include <optional>
#include <string>

#include "platform/env.hpp"

namespace qmk::testing_support {

class TzGuard {
  public:
    explicit TzGuard(const char* tz) : saved_(platform::get_env("TZ")) {
        platform::set_env("TZ", tz);
    }
    TzGuard(const TzGuard&) = delete;
    TzGuard& operator=(const TzGuard&) = delete;
    ~TzGuard() {
        if (saved_) {
            platform::set_env("TZ", *saved_);
        } else {
            platform::unset_env("TZ");
        }
    }

  private:
    std::optional<std::string> saved_;
};

}  // namespace qmk::testing_support
