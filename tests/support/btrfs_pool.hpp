// A real btrfs pool for the tests of subvolumes: an image file formatted with mkfs.btrfs,
// mounted through a loop device, with subvolumes made by `btrfs subvolume create`. Only for
// a child test that runs as root in a mount namespace of its own (`run_in_private_mounts`
// in support/rerun_self.hpp), where every mount goes with the process. btrfs mounts on the
// machines the tests run on, so a pool that cannot be made is a failure that names the
// command and what it printed, never a skip. POSIX only.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/rerun_self.hpp"
#include "support/run_cli.hpp"

namespace qmk::testing {

/// Runs `argv`; true when it succeeded, else a test failure with its output.
inline bool run_ok(const std::vector<std::string>& argv) {
    const ProcessResult r = run_process(argv);
    if (r.code == 0) return true;
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    ADD_FAILURE() << line << "failed (" << r.code << "): " << r.out << r.err;
    return false;
}

class BtrfsPool {
  public:
    /// Makes the image `dir`/pool.img (sparse, of `size`) and mounts the pool's top (subvolume
    /// 5) at `dir`/pool; `made()` tells whether it worked.
    explicit BtrfsPool(const std::string& dir, const std::string& size = "128M")
        : dir_(dir), image_(dir + "/pool.img"), top_(dir + "/pool") {
        std::filesystem::create_directories(top_);
        made_ = run_ok({"/usr/bin/truncate", "-s", size, image_}) &&
                run_ok({"/usr/sbin/mkfs.btrfs", "-q", "-f", image_}) && mount("", top_);
    }
    BtrfsPool(const BtrfsPool&) = delete;
    BtrfsPool& operator=(const BtrfsPool&) = delete;
    ~BtrfsPool() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }

    bool made() const { return made_; }
    /// Where the pool's top is mounted.
    const std::string& top() const { return top_; }

    /// Makes the subvolume `path` (absolute, inside a mounted part of the pool).
    static bool subvolume(const std::string& path) {
        return run_ok({"/usr/bin/btrfs", "-q", "subvolume", "create", path});
    }

    /// Mounts subvolume `name` (its path from the pool's top; "" for the top) at `at`.
    bool mount(const std::string& name, const std::string& at) {
        std::filesystem::create_directories(at);
        std::string options = "loop";
        if (!name.empty()) options += ",subvol=" + name;
        if (!run_ok({"/usr/bin/mount", "-t", "btrfs", "-o", options, image_, at})) return false;
        mounts_.push_back(at);
        return true;
    }

    /// Mounts a tmpfs at `dir`/other, a disk that is really another one, and gives its path
    /// (empty, and a test failure, when it cannot be mounted); it goes with the pool.
    std::string other_disk() {
        const std::string at = dir_ + "/other";
        std::filesystem::create_directories(at);
        if (::mount("none", at.c_str(), "tmpfs", 0, "size=256m") != 0) {
            ADD_FAILURE() << "cannot mount a tmpfs at " << at;
            return {};
        }
        mounts_.push_back(at);
        return at;
    }

  private:
    std::string dir_;
    std::string image_;
    std::string top_;
    std::vector<std::string> mounts_;
    bool made_ = false;
};

}  // namespace qmk::testing
