// Removing a tree's files each under a write lease held across its own unlink: a file another
// process holds open or mapped, opens as its removal comes, that was swapped for another file
// or written since the listing, stays; everything else goes. The removal without leases is
// unchanged: it takes them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/remove.hpp"
#include "support/files.hpp"
#include "support/jail.hpp"
#include "support/leases.hpp"
#include "support/on_removal.hpp"
#include "support/resident.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

namespace fs = std::filesystem;
using testing::Resident;
using testing::slurp;
using testing::TempDir;

// The test's own acts before the removal of each run of entries, and the outcome of each
// entry by its name.
class Watching : public Remover {
  public:
    explicit Watching(Unlink how) : Remover(how) {}

    std::function<void()> before_first_run;
    std::map<std::string, uint32_t> codes;  // 0 for an entry removed

    void remove_entries(const RemovalTree& tree, const Result<HeldFolder>& dir,
                        const TreeListing& listing, size_t first, size_t last,
                        const RemovalTree::Proceed& proceed,
                        const RemovalTree::Done& done) override {
        if (before_first_run) std::exchange(before_first_run, nullptr)();
        Remover::remove_entries(tree, dir, listing, first, last, proceed,
                                [&](size_t entry, const Status& s) {
                                    codes[listing.entries[entry].name] = s ? 0 : s.error().code;
                                    done(entry, s);
                                });
    }
};

TEST(LeasedRemoval, AFileSomebodyHoldsOrOpensStaysAndTheRestGoes) {
    const std::string late_line = "written once the lease let go\n";
    for (const Unlink how : {Unlink::Leased, Unlink::Plain}) {
        SCOPED_TRACE(how == Unlink::Leased ? "leased" : "plain");
        TempDir t;
        testing::JailScope jail(t.path());
        const std::string tree = t.mkdir("tree");
        for (const char* name :
             {"a.txt", "sub/b.txt", "held.txt", "late.txt", "swapped.txt", "sub/written.txt"})
            t.write(std::string("tree/") + name, name);
        t.write("tree/sub/mapped.bin", std::string(64, 'm'));
        Resident holder(Resident::How::HoldsFile, tree + "/held.txt");
        Resident mapper(Resident::How::MapsFile, tree + "/sub/mapped.bin");
        ASSERT_TRUE(holder.ready() && mapper.ready());

        Watching remover(how);
        // Once the tree is listed: another file at a listed name, and a writer that adds to a
        // listed file and lets go before its removal comes.
        remover.before_first_run = [&] {
            t.write("newer.txt", "another file");
            fs::rename(t / "newer.txt", tree + "/swapped.txt");
            std::ofstream(tree + "/sub/written.txt", std::ios::app) << " and a late line";
        };
        // An opener that comes as the removal of its file begins: it waits for the lease.
        pid_t opener = -1;
        struct stat late {};
        ASSERT_EQ(::stat((tree + "/late.txt").c_str(), &late), 0);
        testing::OnRemoval cue([&](std::string_view, std::string_view path) {
            if (opener != -1 || !path.ends_with("/late.txt")) return;
            opener = testing::append_once(tree + "/late.txt", late_line);
            if (how == Unlink::Leased) {
                EXPECT_TRUE(testing::await_lease_break(late.st_ino));
            }
        });
        const Status s = remove_tree(tree, remover);
        int status = -1;
        ASSERT_GT(opener, 0);
        ASSERT_EQ(::waitpid(opener, &status, 0), opener);

        if (how == Unlink::Plain) {
            // Everything goes; the late opener found its file gone.
            EXPECT_TRUE(s) << s.error().message;
            EXPECT_FALSE(fs::exists(tree));
            continue;
        }
        EXPECT_FALSE(s);
        const std::map<std::string, uint32_t> want = {
            {"a.txt", 0},
            {"b.txt", 0},
            {"held.txt", wincode::SHARING_VIOLATION},
            {"mapped.bin", wincode::SHARING_VIOLATION},
            {"late.txt", wincode::SHARING_VIOLATION},
            {"swapped.txt", wincode::PATH_NOT_FOUND},
            {"written.txt", wincode::PATH_NOT_FOUND},
        };
        EXPECT_EQ(remover.codes, want);
        EXPECT_EQ(status, 0) << "the late opener did not write";
        EXPECT_EQ(slurp(tree + "/late.txt"), "late.txt" + late_line);
        EXPECT_EQ(slurp(tree + "/swapped.txt"), "another file");
        EXPECT_EQ(slurp(tree + "/sub/written.txt"), "sub/written.txt and a late line");
        EXPECT_TRUE(fs::exists(tree + "/held.txt"));
        EXPECT_TRUE(fs::exists(tree + "/sub/mapped.bin"));
        EXPECT_FALSE(fs::exists(tree + "/a.txt"));
        EXPECT_FALSE(fs::exists(tree + "/sub/b.txt"));
    }
}

}  // namespace
}  // namespace qmk::platform
