// One listed folder of the walk, before it joins the tree: its entries as nodes (classified
// by `treebuild`), their names, and the subfolders to enter with the names to open them by.
// The walk fills one batch per worker and reuses it for every folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/tree.hpp"
#include "platform/dirlist.hpp"
#include "platform/result.hpp"

namespace qmk::scan {

// Windows attribute bits, as listings report them.
inline constexpr uint32_t ATTR_HIDDEN = 0x2;
inline constexpr uint32_t ATTR_SYSTEM = 0x4;
inline constexpr uint32_t ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t ATTR_REPARSE_POINT = 0x400;

struct SubdirEntry {
    uint32_t index = 0;       // of its node in `DirBatch::nodes`
    uint32_t name_start = 0;  // in `DirBatch::sub_names` (bytes) or `wide_names` (units)
    uint32_t name_len = 0;
    std::string lower_name;  // display form lower-cased (full Unicode)
    bool generated = false;  // set by `mark_generated`
    uint64_t dev = 0;        // the identity the listing saw
    uint64_t ino = 0;
};

/// The entries of one listed folder, before they join the tree.
struct DirBatch {
    std::vector<Node> nodes;    // `name_off` relative to `names`, no parent yet
    std::string names;          // WTF-8 names
    std::string sub_names;      // native names of subfolders to enter
    std::u16string wide_names;  // UTF-16 names of subfolders to enter (Windows listings)
    std::vector<SubdirEntry> subdirs;
    uint64_t size = 0, alloc = 0;
    uint32_t files = 0, dirs = 0;
    uint32_t newest = 0;

    /// An entry listed by name bytes of this machine.
    void push_native(std::string_view name, uint32_t attrs, uint64_t size, uint64_t alloc,
                     uint32_t mtime, bool generated);
    /// An entry listed with a UTF-16 name.
    void push_wide(std::u16string_view name, uint32_t attrs, uint64_t size, uint64_t alloc,
                   uint32_t mtime, bool generated);
    void clear();

    std::string_view sub_name(const SubdirEntry& e) const {
        return std::string_view(sub_names).substr(e.name_start, e.name_len);
    }

  private:
    void push_node(std::size_t name_off, uint32_t attrs, uint64_t size, uint64_t alloc,
                   uint32_t mtime, bool generated);
};

/// Lists the folder at `place` into `batch` (`keep` as `DirLister::list_in`);
/// the listing's status: success when it reached its end (entries pushed
/// before a failure stay).
Status read_directory(platform::DirLister& lister, const platform::DirPlace& place, DirBatch& batch,
                      bool generated, platform::DirRef* keep);

/// Marks the subfolders of a batch that hold generated output: cache folder
/// names, and names whose marker files all stand in the same folder.
void mark_generated(DirBatch& batch);

/// `mtime` of a listing: seconds since 1970, clamped to 0..0xFFFFFFFF.
uint32_t clamp_mtime(int64_t unix_seconds);

}  // namespace qmk::scan
