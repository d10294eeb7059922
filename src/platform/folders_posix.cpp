#include <unistd.h>

#include <algorithm>

#include "platform/folders.hpp"
#include "platform/posixutil.hpp"
#include "platform/sysinfo.hpp"

namespace qmk::platform {

FolderMemo::~FolderMemo() {
    for (const Slot& s : slots_)
        if (s.fd >= 0) ::close(static_cast<int>(s.fd));
}

bool FolderMemo::room() {
    // The four each thread of a crew (one a processor) keeps, eight times over: the work keeps
    // the rest, whatever it needs.
    const uint64_t plenty = std::max<uint64_t>(256, 32 * uint64_t{processor_count()});
    const auto left = descriptors_left();
    return !left || *left >= plenty;
}

intptr_t FolderMemo::folder(std::string_view folder) {
    if (!keep_) return -1;
    for (const Slot& s : slots_)
        if (s.fd >= 0 && s.path == folder) return s.fd;
    const int fd = posix::open_dir_path(std::string(folder));
    if (fd < 0) return -1;
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    if (s.fd >= 0) ::close(static_cast<int>(s.fd));
    s.path.assign(folder);
    s.fd = fd;
    return fd;
}

}  // namespace qmk::platform
