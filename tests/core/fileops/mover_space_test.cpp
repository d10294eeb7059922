// The room a move needs at its target: the blocks its files hold there, a file of several
// names once (but each name past the target's limit of names a file of its own), small files
// the target keeps in its metadata by what they take there, a block for each folder, and the
// margin left free; and the inodes it needs there.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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
        EXPECT_EQ(space_needed(list, {c.block}), c.want + (c.folders + 2) * c.block + MARGIN);
    }
}

// One file of many names is one file where the target takes them all; each name past its
// limit becomes a file of its own, with its blocks and its inode.
TEST(MoverSpace, NamesPastTheTargetsLimitAreFilesOfTheirOwn) {
    // `names` names of one 64 KiB file inside the source, of `nlink` in all.
    const auto one_file = [](uint64_t names, uint32_t nlink) {
        FileList list;
        for (uint64_t i = 0; i < names; ++i)
            list.files.push_back(
                {"/s/n" + std::to_string(i), 64 * KIB, 1, 7, 0, 0, nlink, 64 * KIB});
        list.files.push_back({"/s/alone", 100, 1, 8, 0, 0, 1, 4 * KIB});
        return list;
    };
    struct Case {
        const char* what;
        uint64_t names;
        uint32_t nlink;
        uint64_t link_limit;
        uint64_t files;  // made at the target, the lone file included
    };
    const Case cases[] = {
        {"30,001 names, no limit", 30001, 30001, 0, 2},
        {"30,001 names under ext4's limit", 30001, 30001, 65000, 2},
        {"70,001 names past ext4's limit", 70001, 70001, 65000, 5003},
        {"exactly at the limit", 65000, 65000, 65000, 2},
        {"no second names at all", 4, 4, 1, 5},
        {"names outside the source count nothing", 3, 9, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileList list = one_file(c.names, c.nlink);
        const TargetKind ext4{4096, c.link_limit, 0};
        EXPECT_EQ(files_made(list, ext4), c.files);
        EXPECT_EQ(inodes_needed(list, ext4), c.files + 2);
        EXPECT_EQ(space_needed(list, ext4), (c.files - 1) * 64 * KIB + 4 * KIB + 2 * 4096 + MARGIN);
    }
}

// btrfs keeps a file smaller than a block and no larger than its "max_inline" inside its
// metadata: the items that hold it, twice over, and no block of its own.
TEST(MoverSpace, SmallFilesInTheMetadataTakeNoBlock) {
    const uint64_t items = 2 * 448;
    struct Case {
        const char* what;
        uint64_t size;
        uint64_t inline_limit;
        uint64_t want;
    };
    const Case cases[] = {
        {"one byte inline", 1, 2048, items + 2}, {"at the limit", 2048, 2048, items + 2 * 2048},
        {"past the limit", 2049, 2048, 4096},    {"an empty file holds nothing", 0, 2048, 0},
        {"nothing inline", 1, 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileList list;
        list.files.push_back({"/s/f", c.size, 1, 9, 0, 0, 1, c.size ? 4 * KIB : 0});
        EXPECT_EQ(space_needed(list, {4096, 0, c.inline_limit}), c.want + 2 * 4096 + MARGIN);
    }
    // 100,000 files of one byte need far less than 0.4 GB on btrfs, not a block each.
    FileList many;
    for (uint64_t i = 0; i < 100000; ++i)
        many.files.push_back({"/s/" + std::to_string(i), 1, 1, 100 + i, 0, 0, 1, 4 * KIB});
    EXPECT_LT(space_needed(many, {4096, 65535, 2048}), 200 * MIB);
    EXPECT_GT(space_needed(many, {4096, 65000, 0}), 390 * MIB);
}

}  // namespace
}  // namespace qmk::mover
