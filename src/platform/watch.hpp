// Watching a folder tree for changes made by anybody, for as long as a copy of it may be
// deleted: what a scan of the processes cannot see (another user's, another PID namespace's)
// still shows as a change to the files.
//
// On Linux each folder gets an inotify watch of its own. A watch follows the folder itself,
// not its path, so a folder renamed after it was watched is still watched under its new
// name. What counts as a change in a watched folder: an entry written, closed after writing,
// given other attributes, created, removed, or renamed in or out; the folder's own attributes
// changed; and the system's queue of changes running over (what was lost is not known, so
// that counts too). Reading entries and listing folders does not. The system limits how many
// folders one user's programs watch at once, all of them together (`limit`); past it a watch
// is refused (`is_over_limit`). It also limits how many watches (inotify instances, about one
// per watching program) they hold (`instance_limit`); past it none opens (`is_out_of_instances`).
//
// On Windows nothing is watched and no change is ever reported: there a process that uses a
// folder holds a handle on it, and that handle refuses the rename of the folder before any
// copy would be deleted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace qmk::platform {

class ChangeWatch {
  public:
    /// A watch over no folder yet; an error when the system gives no more watches.
    static Result<ChangeWatch> open();

    ChangeWatch(ChangeWatch&& o) noexcept;
    ChangeWatch& operator=(ChangeWatch&& o) noexcept;
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    ~ChangeWatch();

    /// One folder to watch: its path (a link is not followed; a path of any length), and what
    /// a change directly in it is reported as: `rel` followed by the entry's name ("" for the
    /// top of the tree).
    struct Folder {
        std::string path;
        std::string rel;
    };

    /// Watches each folder of `folders` and the entries directly in it. An error when the
    /// system refuses a watch (its limit of watches reached): changes in that folder would go
    /// unseen. A folder listed right after its parent costs one step however deep it lies.
    Status add(const std::vector<Folder>& folders);

    /// The most folders this user's programs may watch at once, all of them together, when
    /// the system has such a limit and tells it: on Linux the lower of the machine's
    /// (fs.inotify.max_user_watches) and the user namespace's own. Nothing on Windows.
    static std::optional<uint64_t> limit();

    /// Whether `e`, an error of `add`, says that the limit of watches was reached.
    static bool is_over_limit(const Error& e);

    /// The most watches (instances) this user's programs may hold at once, when the system
    /// tells: on Linux the lower of the machine's (fs.inotify.max_user_instances) and the user
    /// namespace's own. Nothing on Windows.
    static std::optional<uint64_t> instance_limit();

    /// Whether `e`, an error of `open` just met, says that the limit of instances was reached
    /// (and not this process's limit of descriptors, which the system reports alike).
    static bool is_out_of_instances(const Error& e);

    /// The first change seen since the watch began, as the path of what changed relative to
    /// the top ("." for the top itself, or when the queue ran over); nothing when none was
    /// seen. Reads what the system has queued without waiting. While `removals_count` is
    /// false, an entry removed (the caller's own removal of the tree) is not a change.
    std::optional<std::string> changed(bool removals_count = true);

  private:
    explicit ChangeWatch(intptr_t fd) : fd_(fd) {}

    intptr_t fd_ = -1;
    std::map<int64_t, std::string> folders_;  // relative path by watch number
    std::optional<std::string> seen_;
};

}  // namespace qmk::platform
