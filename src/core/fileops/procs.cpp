#include "core/fileops/procs.hpp"

#include <algorithm>

#include "core/common/wtf8.hpp"
#include "platform/holders.hpp"

namespace qmk::procs {

std::vector<std::string> holders(std::string_view path) {
    std::vector<std::string> names;
    for (const auto& h : platform::holders_of(path, 16)) {
        // Names come as WTF-8: an unpaired surrogate is shown as U+FFFD.
        std::string name = wtf8::to_utf8_lossy(h.name);
        if (name.empty()) continue;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace qmk::procs
