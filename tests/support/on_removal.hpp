// Acting at the removals and renames the library makes, as another program would act between
// two of its steps or while a worker removes: for a scope, each act (its kind, "remove" or
// "rename", and the real path) is handed to the test's function first, on whatever thread
// makes it, and then to the guard in force before (the test jail's), which judges it as ever.
// One such scope at a time.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "platform/remove.hpp"

namespace qmk::testing {

class OnRemoval {
  public:
    using Act = std::function<void(std::string_view op, std::string_view path)>;

    explicit OnRemoval(Act act) : outer_(platform::removal_guard()) {
        act_ = std::move(act);
        previous_ = outer_;
        platform::install_removal_guard(&guard);
    }
    OnRemoval(const OnRemoval&) = delete;
    OnRemoval& operator=(const OnRemoval&) = delete;
    ~OnRemoval() { end(); }

    /// Puts the guard in force before back (at the latest at the end of the scope).
    void end() {
        if (!installed_) return;
        platform::install_removal_guard(outer_);
        installed_ = false;
        act_ = nullptr;
    }

  private:
    static void guard(std::string_view op, std::string_view path) {
        if (act_) act_(op, path);
        if (previous_) previous_(op, path);
    }

    platform::RemovalGuard outer_;
    bool installed_ = true;
    static inline Act act_;
    static inline platform::RemovalGuard previous_ = nullptr;
};

}  // namespace qmk::testing
