// The Master File Table reader against real NTFS images built by
// tests/fixtures/make_ntfs_image.sh. The slow test tests/slow/mft_image.sh
// builds the image, mounts it read-only and runs these tests with
//   QMK_MFT_IMAGE     the image, served as drive X: by FERROVANE_VOLUMES
//   QMK_MFT_MANIFEST  what the fixture wrote (kind, path, size, record)
//   QMK_MFT_FLS       `fls -r -p` of the image (sleuthkit)
// Without them the tests are skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "core/ntfs/mft.hpp"
#include "core/walk/scan.hpp"
#include "platform/env.hpp"

namespace qmk::mft {
namespace {

struct Entry {
    char kind = 'F';  // F file, D folder, J junction, S file symlink, I Interix link
    uint64_t size = 0;
    uint64_t record = 0;
};

struct Seen {
    bool dir = false;
    bool reparse = false;
    uint64_t size = 0;
    uint64_t record = 0;
    uint16_t flags = 0;
    uint8_t category = 0;
};

std::map<std::string, Entry> read_manifest(const std::string& path) {
    std::map<std::string, Entry> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string kind, p, size, rec;
        std::getline(f, kind, '\t');
        std::getline(f, p, '\t');
        std::getline(f, size, '\t');
        std::getline(f, rec, '\t');
        for (char& c : p)
            if (c == '/') c = '\\';
        out["X:\\" + p] = Entry{kind[0], std::stoull(size), std::stoull(rec)};
    }
    return out;
}

/// Every node but the root, by its full path.
std::map<std::string, Seen> nodes_of(const Tree& t) {
    std::map<std::string, Seen> out;
    for (uint32_t id = 1; id < t.len(); ++id) {
        const Node& n = t.node(id);
        Seen s{n.is_dir(), n.has(tree::flag::REPARSE),
               n.size,     t.frns.empty() ? 0 : t.frns[id],
               n.flags,    n.category()};
        EXPECT_TRUE(out.emplace(t.path(id), s).second) << "path twice: " << t.path(id);
    }
    return out;
}

class MftImage : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = platform::get_env("QMK_MFT_IMAGE").value_or("");
        if (image_.empty())
            GTEST_SKIP() << "QMK_MFT_IMAGE not set (run by tests/slow/mft_image.sh)";
        manifest_ = read_manifest(platform::get_env("QMK_MFT_MANIFEST").value_or(""));
        ASSERT_FALSE(manifest_.empty());
    }
    std::string image_;
    std::map<std::string, Entry> manifest_;
};

TEST_F(MftImage, GeometryOfAGrownTable) {
    auto v = open_mft("X:");
    ASSERT_TRUE(v) << v.error().message;
    const Geometry& g = v->geometry;
    EXPECT_EQ(g.record_size, 1024u);
    EXPECT_EQ(g.cluster_size, 4096u);
    EXPECT_EQ(g.sector_size, 512u);
    EXPECT_TRUE(g.rec0_attribute_list);
    EXPECT_FALSE(g.rec0_extension_records.empty());
    EXPECT_GT(g.total_runs, g.rec0_runs);
    EXPECT_GE(g.total_bytes, g.valid_data_length);
    EXPECT_TRUE(g.warnings.empty()) << g.warnings.front();
    // Every record can be read one by one as well, and record 0 is the table itself.
    auto r0 = read_record(*v, 0);
    ASSERT_TRUE(r0);
    ASSERT_EQ(check_fixups(*r0, g.sector_size), nullptr);
    FileRecord rec;
    ASSERT_TRUE(parse_attributes(*r0, 0, false, rec));
    EXPECT_TRUE(rec.flags & rflag::ATTRIBUTE_LIST);
    EXPECT_FALSE(rec.flags & rflag::EXTENSION);
    // Its extension records name record 0 as their base.
    for (uint64_t r : g.rec0_extension_records) {
        auto x = read_record(*v, r);
        ASSERT_TRUE(x);
        ASSERT_EQ(check_fixups(*x, g.sector_size), nullptr);
        ASSERT_TRUE(parse_attributes(*x, r, false, rec));
        EXPECT_TRUE(rec.flags & rflag::EXTENSION);
        EXPECT_EQ(rec.base, 0u);
    }
}

TEST_F(MftImage, TreeEqualsTheFilesWritten) {
    for (uint64_t threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        auto s = scan_path_with("X:\\", threads, threads == 1 ? 8 : 1);
        ASSERT_TRUE(s) << s.error().message;
        const auto seen = nodes_of(s->tree);
        uint64_t files = 0, dirs = 0, bytes = 0;
        for (const auto& [path, e] : manifest_) {
            SCOPED_TRACE(path);
            auto it = seen.find(path);
            ASSERT_NE(it, seen.end()) << "missing from the table's tree";
            const Seen& n = it->second;
            EXPECT_EQ(n.record, e.record);
            EXPECT_EQ(n.dir, e.kind == 'D' || e.kind == 'J');
            EXPECT_EQ(n.reparse, e.kind == 'J' || e.kind == 'S');
            if (!n.dir) {
                EXPECT_EQ(n.size, e.size);
            }
            if (e.kind == 'I') {
                EXPECT_TRUE(n.flags & tree::flag::SYSTEM);
            }
            if (n.dir)
                ++dirs;
            else
                ++files, bytes += e.size;
        }
        for (const auto& [path, n] : seen)
            EXPECT_TRUE(manifest_.count(path)) << "not written but in the tree: " << path;
        const Node& root = s->tree.node(0);
        EXPECT_EQ(root.files, files);
        EXPECT_EQ(root.dirs, dirs);
        EXPECT_EQ(root.size, bytes);
        EXPECT_EQ(s->stats.torn, 0u);
        EXPECT_EQ(s->stats.orphans, 0u);

        // Links as the walk counts them: each of the 62 names has the full size.
        auto hl = s->tree.find_path("X:\\hl");
        ASSERT_TRUE(hl);
        EXPECT_EQ(s->tree.node(*hl).files, 62u);
        EXPECT_EQ(s->tree.node(*hl).size, 62u * 11);
        auto frag = manifest_.at("X:\\frag\\scattered.bin");
        EXPECT_GT(frag.size, 4u << 20);
        auto cache = s->tree.find_path("X:\\unity\\Library\\cache.bin");
        ASSERT_TRUE(cache);
        EXPECT_EQ(s->tree.node(*cache).category(), tree::category::TEMP);
    }
}

TEST_F(MftImage, FragmentedFileAndNamesInExtensionRecords) {
    auto v = open_mft("X:");
    ASSERT_TRUE(v);
    auto m = read_all_records(*v, 4, 1, [](uint64_t, uint64_t) {});
    ASSERT_TRUE(m) << m.error().message;
    const auto& frag = m->infos[manifest_.at("X:\\frag\\scattered.bin").record];
    EXPECT_GT(frag.fragments, 100u);
    EXPECT_TRUE(frag.flags & rflag::ATTRIBUTE_LIST);
    EXPECT_EQ(frag.size, manifest_.at("X:\\frag\\scattered.bin").size);
    const uint64_t hl = manifest_.at("X:\\hl\\base.txt").record;
    EXPECT_TRUE(m->infos[hl].flags & rflag::ATTRIBUTE_LIST);
    size_t names = 0;
    for (const auto& l : m->extra_names) names += l.record == hl;
    EXPECT_EQ(names + 1, 62u);
    bool has_ext = false;
    for (const auto& [base, rec] : m->ext_pairs) has_ext = has_ext || base == hl;
    EXPECT_TRUE(has_ext);
    // Long name and 8.3 name: one entry, the long one.
    auto dos = m->infos[manifest_.at("X:\\names\\Long file name.txt").record];
    EXPECT_EQ(m->name_bytes(dos.name), "Long file name.txt");
}

TEST_F(MftImage, TreeEqualsTheWalkOfTheReadOnlyMount) {
    auto s = scan_path("X:\\");
    ASSERT_TRUE(s) << s.error().message;
    auto w = scan::scan("X:\\");
    ASSERT_TRUE(w) << w.error().message;
    auto guard = w->state->tree.lock();
    const auto mft = nodes_of(s->tree);
    const auto walk = nodes_of(*guard);
    // Linux shows reparse links as symbolic links: a file link's size is its
    // target text, and ntfs-3g's Interix link to a folder is a folder link.
    const std::set<std::string> differ = {"X:\\reparse\\symfile", "X:\\reparse\\interix"};
    for (const auto& [path, n] : mft) {
        SCOPED_TRACE(path);
        auto it = walk.find(path);
        ASSERT_NE(it, walk.end()) << "only in the table";
        if (differ.count(path)) continue;
        EXPECT_EQ(it->second.dir, n.dir);
        EXPECT_EQ(it->second.reparse, n.reparse);
        if (!n.dir) {
            EXPECT_EQ(it->second.size, n.size);
        }
    }
    for (const auto& [path, n] : walk) EXPECT_TRUE(mft.count(path)) << "only in the walk: " << path;
    EXPECT_TRUE(walk.at("X:\\reparse\\interix").dir);
    EXPECT_FALSE(mft.at("X:\\reparse\\interix").dir);
}

TEST_F(MftImage, PathsEqualSleuthkitsListing) {
    auto fls_path = platform::get_env("QMK_MFT_FLS").value_or("");
    if (fls_path.empty()) GTEST_SKIP() << "no fls listing";
    std::ifstream in(fls_path);
    std::set<std::string> fls;
    std::string line;
    while (std::getline(in, line)) {
        // "r/r 64-128-2:\tpath"; deleted entries carry " * " and a type "-".
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") < tab || line[0] == '-') continue;
        std::string p = line.substr(tab + 1);
        if (p.empty() || p[0] == '$' || p.find(':') != std::string::npos) continue;
        for (char& c : p)
            if (c == '/') c = '\\';
        fls.insert("X:\\" + p);
    }
    auto s = scan_path("X:\\");
    ASSERT_TRUE(s);
    std::set<std::string> mft;
    for (const auto& [path, n] : nodes_of(s->tree)) mft.insert(path);
    std::set<std::string> only_fls, only_mft;
    for (const auto& p : fls)
        if (!mft.count(p)) only_fls.insert(p);
    for (const auto& p : mft)
        if (!fls.count(p)) only_mft.insert(p);
    EXPECT_TRUE(only_fls.empty()) << *only_fls.begin();
    EXPECT_TRUE(only_mft.empty()) << *only_mft.begin();
}

}  // namespace
}  // namespace qmk::mft
