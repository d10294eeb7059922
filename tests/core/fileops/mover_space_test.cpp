// The room a move needs at its target: the blocks its files hold there, a file of several
// names once, a block for each folder, and the margin left free.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/fileops/mover.hpp"

namespace qmk::mover {
namespace {

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr uint64_t GIB = 1024 * MIB;
constexpr uint64_t MARGIN = 64 * MIB;

TEST(MoverSpace, NeedIsTheBlocksHeldOnceAndTheMargin) {
    // path, size, dev, ino, mtime, ctime, names, bytes held
    const FileEntry dense{"/s/dense", 10000, 1, 10, 0, 0, 1, 12 * KIB};
    const FileEntry sparse{"/s/sparse", 8 * GIB, 1, 11, 0, 0, 1, 4 * MIB};
    const FileEntry holes_only{"/s/holes", 8 * GIB, 1, 12, 0, 0, 1, 0};
    const FileEntry small_blocks{"/s/small", 1000, 1, 13, 0, 0, 1, KIB};  // 1 KiB blocks
    const FileEntry preallocated{"/s/grows", 100, 1, 14, 0, 0, 1, MIB};
    const FileEntry empty{"/s/empty", 0, 1, 15, 0, 0, 1, 0};
    const FileEntry first_name{"/s/a", MIB, 1, 20, 0, 0, 2, MIB};
    const FileEntry second_name{"/s/d/b", MIB, 1, 20, 0, 0, 2, MIB};
    const FileEntry other_disk{"/s/c", MIB, 2, 20, 0, 0, 2, MIB};  // same number, other disk
    const FileEntry named_outside{"/s/o", MIB, 1, 21, 0, 0, 2, MIB};
    struct Case {
        const char* what;
        std::vector<FileEntry> files;
        size_t folders;
        uint64_t block;
        uint64_t want;  // without the margin and the blocks of the folders
    };
    const Case cases[] = {
        {"nothing", {}, 0, 4096, 0},
        {"a dense file, in whole blocks", {dense}, 0, 4096, 12 * KIB},
        {"a sparse file, by its data", {sparse}, 0, 4096, 4 * MIB},
        {"a file of holes alone", {holes_only}, 0, 4096, 0},
        {"blocks of the source smaller than the target's", {small_blocks}, 0, 4096, 4 * KIB},
        {"room kept ahead of a file, by its size", {preallocated}, 0, 4096, 4 * KIB},
        {"an empty file", {empty}, 0, 4096, 0},
        {"two names of one file", {first_name, second_name}, 0, 4096, MIB},
        {"one number on two disks", {first_name, other_disk}, 0, 4096, 2 * MIB},
        {"a name inside, another outside", {named_outside}, 0, 4096, MIB},
        {"folders", {dense}, 3, 4096, 12 * KIB},
        {"larger blocks", {dense, small_blocks}, 1, 64 * KIB, 128 * KIB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileList list;
        list.files = c.files;
        list.folders.resize(c.folders);
        EXPECT_EQ(space_needed(list, c.block), c.want + (c.folders + 2) * c.block + MARGIN);
    }
}

}  // namespace
}  // namespace qmk::mover
