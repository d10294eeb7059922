// What deleting really frees: hard links made on disk, identities that share
// only the file number, sampling within the budget, failed queries, stopping.
#include "core/cleanup/links.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/walk/scan.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::links {
namespace {

using testing::TempDir;
using testing::mini::file;
using testing::mini::MiniTree;

constexpr uint64_t MB = 1000000;
using Groups = std::vector<std::vector<uint32_t>>;

void write_size(const std::string& path, uint64_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(HonestBudget, HardLinksOnDiskCountOnceAndLinksOutsideKeepTheirBytes) {
    TempDir td;
    const std::string root = td / "home";
    write_size(root + "/group/a", MB);
    std::filesystem::create_hard_link(root + "/group/a", root + "/group/a2");
    write_size(root + "/group/b", MB);
    std::filesystem::create_directories(root + "/keep");
    std::filesystem::create_hard_link(root + "/group/b", root + "/keep/b");
    write_size(root + "/group/c", MB);
    write_size(root + "/group/zero", 0);

    auto scanned = scan::scan(root);
    ASSERT_TRUE(scanned) << scanned.error().message;
    auto guard = scanned->state->tree.lock();
    const Tree& t = *guard;
    const auto id = [&](const std::string& rel) { return *t.find_path(root + "/" + rel); };

    const std::vector<std::vector<uint32_t>> items = {
        {id("group")}, {id("group/a")}, {id("group/a"), id("group/a2")}, {id("group/c")}};
    Progress p;
    const std::vector<HonestGroup> g = honest_budget(t, items, p, SAMPLE_BUDGET);
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(p.planned.load(), 4u + 1 + 2 + 1);
    EXPECT_EQ(p.done.load(), p.planned.load());

    // a and a2 are one file: freed once; b keeps its bytes through keep/b.
    EXPECT_EQ(g[0].total, 4 * MB);
    EXPECT_EQ(g[0].freed, 2 * MB);
    EXPECT_EQ(g[0].shared, 2 * MB);
    EXPECT_EQ(g[0].files, 4u);  // the zero-byte file is no part of it
    EXPECT_EQ(g[0].linked_files, 3u);
    EXPECT_EQ(g[0].linked_bytes, 3 * MB);
    EXPECT_EQ(g[0].checked_files, 4u);
    EXPECT_FALSE(g[0].estimated);
    // One link of two: nothing freed.
    EXPECT_EQ(g[1].freed, 0u);
    EXPECT_EQ(g[1].shared, MB);
    // Both links: 2 MB listed, 1 MB freed.
    EXPECT_EQ(g[2].total, 2 * MB);
    EXPECT_EQ(g[2].freed, MB);
    EXPECT_EQ(g[2].linked_bytes, 2 * MB);
    EXPECT_EQ(g[3].freed, MB);
    EXPECT_EQ(g[3].linked_files, 0u);
}

// A fake file system: per path, an answer.
struct FakeStat {
    std::map<std::string, LinkQuery> answers;
    LinkQuery operator()(const std::string& path) const {
        auto it = answers.find(path);
        return it == answers.end() ? LinkQuery::ok(0, std::hash<std::string>{}(path), 1)
                                   : it->second;
    }
};

TEST(HonestBudget, IdentityIsDeviceAndFileNumber) {
    MiniTree t("/r", {file("x", 100), file("y", 100), file("bad", 7), file("gone", 5)});
    t.remove_mark("gone");
    FakeStat fs;
    // Same file number on two devices: two different files, each with a link elsewhere.
    fs.answers["/r/x"] = LinkQuery::ok(1, 42, 2);
    fs.answers["/r/y"] = LinkQuery::ok(2, 42, 2);
    fs.answers["/r/bad"] = LinkQuery::failed();
    const std::vector<std::vector<uint32_t>> items = {
        {t.id("x"), t.id("y"), t.id("bad"), t.id("gone")}};
    Progress p;
    const auto g = honest_budget_with(t.tree(), items, p, 0, std::ref(fs));
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].total, 207u);
    EXPECT_EQ(g[0].files, 3u);
    EXPECT_EQ(g[0].freed, 7u);  // only the unreadable one, counted as freed
    EXPECT_EQ(g[0].unknown_files, 1u);
    EXPECT_EQ(g[0].linked_files, 2u);

    // On one device the two paths are the two links of one file.
    fs.answers["/r/y"] = LinkQuery::ok(1, 42, 2);
    Progress p2;
    EXPECT_EQ(honest_budget_with(t.tree(), items, p2, 0, std::ref(fs))[0].freed, 107u);
}

std::vector<testing::mini::Entry> many_files(size_t n) {
    std::vector<testing::mini::Entry> e;
    e.reserve(n);
    for (size_t i = 0; i < n; ++i) e.push_back(file("g/f" + std::to_string(i), 1 + i % 97));
    return e;
}

TEST(HonestBudget, LargeGroupsAreSampledWithinTheBudget) {
    struct Case {
        size_t files;
        uint64_t budget;
        uint64_t checked;
        bool estimated;
    };
    const std::vector<Case> cases = {
        {25000, SAMPLE_BUDGET, 20000, true},
        {25000, 0, 25000, false},
        {20000, SAMPLE_BUDGET, 20000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files, budget " + std::to_string(c.budget));
        MiniTree t("/r", many_files(c.files));
        std::mutex m;
        std::vector<std::string> asked;
        const StatFn stat = [&](const std::string& path) {
            std::lock_guard lock(m);
            asked.push_back(path);
            return LinkQuery::ok(1, asked.size(), 1);
        };
        Progress p;
        const auto g = honest_budget_with(t.tree(), Groups{{t.id("g")}}, p, c.budget, stat);
        EXPECT_EQ(g[0].checked_files, c.checked);
        EXPECT_EQ(p.planned.load(), c.checked);
        EXPECT_EQ(g[0].estimated, c.estimated);
        EXPECT_FALSE(g[0].partial);
        // No links anywhere: the estimate is the whole group.
        EXPECT_EQ(g[0].freed, g[0].total);
        EXPECT_EQ(g[0].files, c.files);
    }
}

TEST(HonestBudget, SampledLinksScaleAndStopLeavesFilesUnread) {
    MiniTree t("/r", many_files(25000));
    // Every file has links elsewhere: the exact ones stay, and so is the
    // remainder taken as kept from the sample.
    std::atomic<uint64_t> ino{0};
    const StatFn linked = [&](const std::string&) { return LinkQuery::ok(1, ++ino, 5); };
    Progress p;
    const auto g = honest_budget_with(t.tree(), Groups{{t.id("g")}}, p, SAMPLE_BUDGET, linked);
    EXPECT_EQ(g[0].freed, 0u);
    EXPECT_EQ(g[0].linked_files, 20000u);
    EXPECT_EQ(g[0].linked_bytes, g[0].total);

    Progress stopped;
    stopped.stop = true;
    const auto s =
        honest_budget_with(t.tree(), Groups{{t.id("g")}}, stopped, SAMPLE_BUDGET, linked);
    EXPECT_EQ(s[0].checked_files, 0u);
    EXPECT_EQ(s[0].freed, s[0].total);
    EXPECT_TRUE(s[0].partial);
    EXPECT_TRUE(s[0].estimated);
    EXPECT_EQ(stopped.done.load(), 0u);
    EXPECT_EQ(stopped.planned.load(), 20000u);

    // An empty group gives zeros.
    Progress e;
    const auto z = honest_budget_with(t.tree(), Groups{{}}, e, 0,
                                      [](const std::string&) { return LinkQuery::failed(); });
    EXPECT_EQ(z[0].total, 0u);
    EXPECT_EQ(z[0].freed, 0u);
    EXPECT_FALSE(z[0].estimated);
}

TEST(NtPath, DrivesSharesAndNamesAsTheyAre) {
    struct Case {
        const char* root;
        std::u16string want;
    };
    const std::vector<Case> cases = {
        {"C:\\Data", u"\\??\\C:\\Data\\sub\\檔案.txt"},
        {"C:\\", u"\\??\\C:\\sub\\檔案.txt"},
        {"\\\\server\\share", u"\\??\\UNC\\server\\share\\sub\\檔案.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        MiniTree t(c.root, {file("sub/檔案.txt", 3)});
        EXPECT_EQ(nt_path(t.tree(), t.id("sub/檔案.txt")), c.want);
    }
}

}  // namespace
}  // namespace qmk::links
