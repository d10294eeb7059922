// Which processes hold a file: the programs to name when a file is in use.
//
// On Windows the Restart Manager is asked (one session per call, room for 16
// processes; when more hold the file no names are given). On Linux /proc is
// read: a process holds a path when one of its open files or folders, one of
// its mapped files or, for a folder, its working folder or root folder is
// that very entry (same device and file number); its name is its command name
// ("comm"). Processes that cannot be read (another user's, one that ended
// meanwhile) are passed over. A process whose working folder lies inside a
// folder holds that folder as a Windows handle would: `held_nodes` gives every
// entry held in any of these ways, so a caller can ask about a whole tree, and
// `scan_held` also tells what the scan could not see: processes it may not
// read, and whether it runs in a PID namespace of its own, outside of which no
// process is listed at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::platform {

struct Holder {
    uint64_t pid = 0;
    std::string name;  // the application's or command's name; may be empty
};

/// The processes that hold `path`, in the system's order (ascending process
/// id on Linux); empty when none is known, when anything fails, or when more
/// than `limit` processes hold it.
std::vector<Holder> holders_of(std::string_view path, size_t limit = 16);

/// Windows: when `path` names an existing file (not a folder, not a link),
/// the error code of opening it for reading with no sharing at all, which
/// fails while another program has it open; nothing when that open succeeds
/// or does not apply. Linux has no such exclusive open: always nothing.
std::optional<uint32_t> exclusive_open_failure(const std::string& path);

/// A file's identity: its device (volume) and file number.
struct FileKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const FileKey&) const = default;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

/// How a scan shares its work out: runs `body(begin, end)` on ranges that cover
/// [0, n), at once on several threads or one after the other; empty for the
/// calling thread alone.
using ForRanges =
    std::function<void(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body)>;

/// Every file and folder that some process holds, as far as this user may
/// see, sorted: files open or mapped, folders open, and each process's working
/// folder and root folder. One pass over /proc, for asking about many entries
/// at once, its processes looked at in ranges by `each`. Empty on Windows,
/// where an open handle refuses a rename and `exclusive_open_failure` tells
/// which file. The descriptors `passed_over` (sorted) of this process are not
/// looked at: those it holds on purpose.
std::vector<FileKey> held_nodes(std::span<const intptr_t> passed_over = {},
                                const ForRanges& each = {});

/// `held_nodes`, and what that scan could not look into.
struct HeldScan {
    std::vector<FileKey> keys;  // as `held_nodes`
    size_t unreadable = 0;      // processes whose files and folders may not be read (not
                                // counting the system's own kernel threads)
    bool namespaced = false;    // this process runs in a PID namespace of its own: the
                                // processes outside it are not listed
};
HeldScan scan_held(std::span<const intptr_t> passed_over = {}, const ForRanges& each = {});

}  // namespace qmk::platform
