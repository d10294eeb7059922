// The folders of the last few paths a thread asked about, kept open for one run of questions
// about entries that lie together (the files of a walk, in its order): each entry is then
// reached from its folder's descriptor by its last name, instead of by its whole path, which
// the system would walk again name by name. A folder is the one its path named when it was
// first asked for: renamed since, it is still that folder, as a walk saw it.
//
// For one thread, and for one run: a path may name another folder later. A process near its
// limit on descriptors needs every one for the work itself: memos then keep nothing (`room`
// tells, once for a step of work). Where a folder cannot be opened (no descriptor left, say)
// the caller goes by the whole path. On Windows nothing is kept and every question goes by the
// whole path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmk::platform {

class FolderMemo {
  public:
    /// Whether memos may keep folders open now: no limit on descriptors holds this process, or
    /// it leaves plenty free (what the threads of a step would keep open, many times over).
    static bool room();

    /// A memo that keeps folders open when `keep`, else one that keeps none.
    explicit FolderMemo(bool keep = true) : keep_(keep) {}
    ~FolderMemo();
    FolderMemo(const FolderMemo&) = delete;
    FolderMemo& operator=(const FolderMemo&) = delete;

    /// The descriptor of the folder at the absolute path `folder`, opened the first time it is
    /// asked for (links followed, as in a path) and kept until four other folders were opened
    /// since; -1 where it cannot be opened, from a memo that keeps none, and always on Windows.
    intptr_t folder(std::string_view folder);

  private:
    struct Slot {
        std::string path;
        intptr_t fd = -1;
    };
    std::array<Slot, 4> slots_;
    size_t next_ = 0;  // the slot given to the next folder: the one opened longest ago
    bool keep_ = true;
};

}  // namespace qmk::platform
