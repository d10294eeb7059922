// Removing a tree's files each under a write lease held across its own unlink: a file another
// process holds open or mapped, opens as its removal comes, that was swapped for another file
// or written since the listing, stays, and so does a file of another user, whose openers no
// lease of the remover's sees; everything else goes. The removal without leases is unchanged:
// it takes them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/remove.hpp"
#include "support/files.hpp"
#include "support/jail.hpp"
#include "support/leases.hpp"
#include "support/on_removal.hpp"
#include "support/rerun_self.hpp"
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
    std::set<std::string> not_leased;       // kept as another user's

    void remove_entries(const RemovalTree& tree, const Result<HeldFolder>& dir,
                        const TreeListing& listing, size_t first, size_t last,
                        const RemovalTree::Proceed& proceed,
                        const RemovalTree::Done& done) override {
        if (before_first_run) std::exchange(before_first_run, nullptr)();
        Remover::remove_entries(tree, dir, listing, first, last, proceed,
                                [&](size_t entry, const Status& s) {
                                    const std::string& name = listing.entries[entry].name;
                                    codes[name] = s ? 0 : s.error().code;
                                    if (!s && is_not_leased(s.error())) not_leased.insert(name);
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

// The names of one file removed together under one lease (`RemovalTree::remove_names`): all
// go, or a name held, replaced or written since the listing keeps every one of them; an
// opener that comes as they go, or a rename over a name not gone yet, keeps the names not gone.
TEST(LeasedRemoval, TheNamesOfAFileGoTogetherOrStayTogether) {
    const std::string late_line = "written once the lease let go\n";
    struct Case {
        const char* what;
        std::function<void(TempDir&, const std::string& tree)> before;  // once it is listed
        const char* cue_at;  // the name whose removal is about to come, for `on_cue`
        std::function<void(TempDir&, const std::string& tree)> on_cue;
        std::map<std::string, uint32_t> codes;  // 0 for a name removed
        std::map<std::string, std::string> left;
    };
    const std::string file = "one file, three names";
    // Another file renamed over the name `rel` of the tree.
    const auto replaced = [](std::string rel) {
        return [rel](TempDir& t, const std::string& tree) {
            t.write("newer", "another file");
            fs::rename(t / "newer", tree + "/" + rel);
        };
    };
    std::optional<Resident> holder;
    pid_t opener = -1;
    const Case cases[] = {
        {"nobody holds it", nullptr, "", nullptr, {{"one", 0}, {"two", 0}, {"three", 0}}, {}},
        {"held by another process through its last name",
         [&](TempDir&, const std::string& tree) {
             holder.emplace(Resident::How::HoldsFile, tree + "/b/c/three");
             ASSERT_TRUE(holder->ready());
         },
         "",
         nullptr,
         {{"one", wincode::SHARING_VIOLATION},
          {"two", wincode::SHARING_VIOLATION},
          {"three", wincode::SHARING_VIOLATION}},
         {{"a/one", file}, {"b/two", file}, {"b/c/three", file}}},
        {"its last name replaced since the listing",
         replaced("b/c/three"),
         "",
         nullptr,
         {{"one", wincode::PATH_NOT_FOUND},
          {"two", wincode::PATH_NOT_FOUND},
          {"three", wincode::PATH_NOT_FOUND}},
         {{"a/one", file}, {"b/two", file}, {"b/c/three", "another file"}}},
        {"written since the listing",
         [](TempDir&, const std::string& tree) {
             std::ofstream(tree + "/b/two", std::ios::app) << " and more";
         },
         "",
         nullptr,
         {{"one", wincode::PATH_NOT_FOUND},
          {"two", wincode::PATH_NOT_FOUND},
          {"three", wincode::PATH_NOT_FOUND}},
         {{"a/one", file + " and more"},
          {"b/two", file + " and more"},
          {"b/c/three", file + " and more"}}},
        {"opened through its last name as the second goes",
         nullptr,
         "/b/two",
         [&](TempDir&, const std::string& tree) {
             struct stat st {};
             ASSERT_EQ(::stat((tree + "/b/c/three").c_str(), &st), 0);
             opener = testing::append_once(tree + "/b/c/three", late_line);
             EXPECT_TRUE(testing::await_lease_break(st.st_ino));
         },
         {{"one", 0}, {"two", wincode::SHARING_VIOLATION}, {"three", wincode::SHARING_VIOLATION}},
         {{"b/two", file + late_line}, {"b/c/three", file + late_line}}},
        {"its first name replaced as it goes",
         nullptr,
         "/a/one",
         replaced("a/one"),
         {{"one", wincode::PATH_NOT_FOUND},
          {"two", wincode::PATH_NOT_FOUND},
          {"three", wincode::PATH_NOT_FOUND}},
         {{"a/one", "another file"}, {"b/two", file}, {"b/c/three", file}}},
        {"its last name replaced as the first goes",
         nullptr,
         "/a/one",
         replaced("b/c/three"),
         {{"one", 0}, {"two", 0}, {"three", wincode::PATH_NOT_FOUND}},
         {{"b/c/three", "another file"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        testing::JailScope jail(t.path());
        const std::string tree = t.mkdir("tree");
        t.write("tree/a/one", file);
        t.mkdir("tree/b/c");
        fs::create_hard_link(tree + "/a/one", tree + "/b/two");
        fs::create_hard_link(tree + "/a/one", tree + "/b/c/three");
        TreeListing listing;
        auto opened = RemovalTree::open(tree, listing);
        ASSERT_TRUE(opened) << opened.error().message;
        for (uint32_t f = 0; f < listing.folders.size(); ++f) ASSERT_TRUE(opened->list(listing, f));
        // Each name with its folder held: "one", "two", "three", whatever the listing's order.
        std::vector<Result<HeldFolder>> held;
        held.reserve(3);
        std::vector<NameIn> names;
        Descent descent;
        for (const char* name : {"one", "two", "three"})
            for (size_t i = 0; i < listing.entries.size(); ++i)
                if (listing.entries[i].name == name) {
                    held.push_back(opened->hold(listing, listing.entries[i].folder, descent));
                    names.push_back(NameIn{&held.back(), i});
                }
        ASSERT_EQ(names.size(), 3u);
        if (c.before) c.before(t, tree);
        std::string cued;
        testing::OnRemoval cue([&](std::string_view, std::string_view path) {
            if (c.on_cue && cued.empty() && path.ends_with(c.cue_at)) {
                cued = path;
                c.on_cue(t, tree);
            }
        });
        std::map<std::string, uint32_t> codes;
        opened->remove_names(
            names, listing, [](size_t) { return true; },
            [&](size_t entry, const Status& s) {
                codes[listing.entries[entry].name] = s ? 0 : s.error().code;
            },
            Unlink::Leased);
        cue.end();
        holder.reset();
        if (opener != -1) {
            int status = -1;
            EXPECT_EQ(::waitpid(std::exchange(opener, -1), &status, 0) > 0 && status == 0, true)
                << "the opener did not write";
        }
        EXPECT_EQ(codes, c.codes);
        std::map<std::string, std::string> left;
        for (const char* rel : {"a/one", "b/two", "b/c/three"})
            if (fs::exists(tree + "/" + rel)) left[rel] = slurp(tree + "/" + rel);
        EXPECT_EQ(left, c.left);
    }
}

// A file of another user, which only its owner may take a lease on (or a process allowed
// CAP_LEASE, as root is): a removal by a user who may not lease it cannot tell whether a
// process of its owner holds it, so it stays (named, with the error that says why) and the
// rest goes; root, which may lease it, takes it, and so does a removal without leases.
constexpr const char* NOT_OWNER_ENV = "QMK_LEASED_NOT_OWNER";

TEST(LeasedRemoval, AnotherUsersFileStaysWhenItCannotBeLeased) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to two users";
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534",
                                                "--regid=65534", "--clear-groups"};
    struct Case {
        const char* what;
        std::vector<std::string> wrapper;  // who removes
        const char* how;
        std::string outcome;  // what the removal said of each file
    };
    const Case cases[] = {
        {"by a user who may not lease it", as_nobody, "leased",
         "a.txt 0\nb.txt 0\ntheirs.txt kept as another user's\n"},
        {"by a user, without leases", as_nobody, "plain", "a.txt 0\nb.txt 0\ntheirs.txt 0\n"},
        {"by root", {}, "leased", "a.txt 0\nb.txt 0\ntheirs.txt 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        testing::JailScope jail(t.path());
        fs::permissions(t.path(), fs::perms(0755));
        const std::string tree = t.mkdir("mine/tree");
        t.write("mine/tree/a.txt", "mine");
        t.write("mine/tree/sub/b.txt", "mine too");
        t.write("mine/tree/sub/theirs.txt", "another user's");
        for (const char* mine :
             {"mine", "mine/tree", "mine/tree/a.txt", "mine/tree/sub", "mine/tree/sub/b.txt"})
            ASSERT_EQ(::lchown((t / mine).c_str(), 65534, 65534), 0);
        ASSERT_EQ(::lchown((tree + "/sub/theirs.txt").c_str(), 1234, 1234), 0);
        testing::spit(t / "how", c.how);
        (void)::lchown(t.mkdir("out").c_str(), 65534, 65534);
        ASSERT_TRUE(testing::rerun_self(c.wrapper, "LeasedRemovalChild.RemovesTheTree",
                                        NOT_OWNER_ENV, t.path()));
        EXPECT_EQ(slurp(t / "out/outcome"), c.outcome);
        const bool kept = c.outcome.find("kept") != std::string::npos;
        EXPECT_EQ(fs::exists(tree + "/sub/theirs.txt"), kept);
        EXPECT_FALSE(fs::exists(tree + "/sub/b.txt"));
        EXPECT_EQ(fs::exists(tree), kept);
    }
}

// The remover's half of AnotherUsersFileStaysWhenItCannotBeLeased: removes "mine/tree" as
// "how" says and writes to "out/outcome" a line per file by its name: 0 for a file removed,
// the code of one that stayed, or that it was kept as another user's.
TEST(LeasedRemovalChild, RemovesTheTree) {
    const auto dir = testing::child_folder(NOT_OWNER_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of LeasedRemoval.AnotherUsersFile...";
    Watching remover(slurp(*dir + "/how") == "leased" ? Unlink::Leased : Unlink::Plain);
    (void)remove_tree(*dir + "/mine/tree", remover);
    std::string outcome;
    for (const auto& [name, code] : remover.codes)
        outcome +=
            name + " " +
            (remover.not_leased.contains(name) ? "kept as another user's" : std::to_string(code)) +
            "\n";
    testing::spit(*dir + "/out/outcome", outcome);
}

}  // namespace
}  // namespace qmk::platform
