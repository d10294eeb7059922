// The walk in tests: a scan that must succeed, a child looked up by name, a walk's tree
// checked against the whole-tree steps it replaces, and the real folder lister with failures
// injected for chosen paths.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/tree/treebuild.hpp"
#include "core/walk/scan.hpp"
#include "platform/dirlist.hpp"
#include "platform/error.hpp"

namespace qmk::testing {

/// The id of the child of `parent` whose name bytes are `name`.
inline std::optional<uint32_t> child_named(const tree::Tree& t, uint32_t parent,
                                           std::string_view name) {
    const tree::Node& n = t.node(parent);
    if (n.first_child == tree::NONE) return std::nullopt;
    for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c)
        if (t.name_bytes(c) == name) return c;
    return std::nullopt;
}

/// The walk of `root`; a failure of the walk fails the test.
inline scan::ScanResult must_scan(const std::string& root, scan::ScanOptions o = {},
                                  platform::DirLister& lister = platform::native_dir_lister()) {
    auto r = scan::scan(root, o, lister);
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(*r) : scan::ScanResult{};
}

/// Checks the tree of a walk against the whole-tree steps its workers take folder by folder:
/// the folder totals summed afresh over the whole tree (`treebuild::sum_totals`), the size order
/// and folder categories made afresh (`Tree::finish`). Every node and every entry of the size
/// order must come out the same, byte for byte.
inline void expect_settled_as_whole(const tree::Tree& t) {
    ASSERT_TRUE(t.order_valid);
    ASSERT_EQ(t.order.size(), t.nodes.size());
    tree::Tree whole = t;
    for (tree::Node& n : whole.nodes) {
        if (!n.is_dir()) continue;
        // A folder's own time stays: its newest time below is taken again by the sums.
        n.size = n.alloc = 0;
        n.files = n.dirs = 0;
        n.typ = 0x7FFF;
    }
    whole.order.clear();
    treebuild::sum_totals(whole);
    whole.finish();
    for (uint32_t id = 0; id < t.len(); ++id) {
        if (std::memcmp(&t.node(id), &whole.node(id), sizeof(tree::Node)) == 0) continue;
        const tree::Node& a = t.node(id);
        const tree::Node& b = whole.node(id);
        ADD_FAILURE() << "node " << id << " (" << t.path(id) << "): size " << a.size << "/"
                      << b.size << " alloc " << a.alloc << "/" << b.alloc << " files " << a.files
                      << "/" << b.files << " dirs " << a.dirs << "/" << b.dirs << " mtime "
                      << a.mtime << "/" << b.mtime << " typ " << a.typ << "/" << b.typ;
        return;
    }
    EXPECT_TRUE(t.order == whole.order) << "size order";
}

// The real lister with failures injected for chosen paths.
class FaultyLister final : public platform::DirLister {
  public:
    std::map<std::string, int> refuse;        // path -> errno at open
    std::map<std::string, size_t> cut_after;  // path -> entries handed over before a read fails
    std::set<std::string> vanish;  // entry names that disappear before their facts are read
    std::function<void(std::string_view)> on_list;
    std::atomic<int> lists{0};

    Result<platform::PathFacts> facts(std::string_view path) override {
        return platform::native_dir_lister().facts(path);
    }
    Status list(std::string_view path, platform::DirSink& sink) override {
        ++lists;
        if (on_list) on_list(path);
        const std::string p(path);
        if (auto it = refuse.find(p); it != refuse.end())
            return platform::error_from_errno(it->second, p);
        struct Filter final : platform::DirSink {
            platform::DirSink& out;
            const std::set<std::string>& vanish;
            size_t left;
            Filter(platform::DirSink& o, const std::set<std::string>& v, size_t l)
                : out(o), vanish(v), left(l) {}
            void entry(const platform::DirEntry& e) override {
                if (vanish.count(std::string(e.name)) || left == 0) return;
                --left;
                out.entry(e);
            }
        };
        auto cut = cut_after.find(p);
        Filter f(sink, vanish, cut == cut_after.end() ? SIZE_MAX : cut->second);
        Status st = platform::native_dir_lister().list(path, f);
        if (cut != cut_after.end()) return platform::error_from_errno(EIO, p);
        return st;
    }
};

}  // namespace qmk::testing
