// Index trees in tests: nodes added by hand, a sample tree with a bit of everything, and a
// save and load that must give the same tree back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/common/wtf8.hpp"
#include "core/tree/index.hpp"
#include "core/tree/tree.hpp"
#include "core/tree/treebuild.hpp"

namespace qmk::testing {

inline tree::Node make(uint64_t size, uint32_t parent, uint16_t flags, uint16_t typ,
                       uint32_t mtime = 0) {
    tree::Node n;
    n.size = size;
    n.alloc = size ? (size + 4095) / 4096 * 4096 : 0;
    n.parent = parent;
    n.flags = flags;
    n.typ = typ;
    n.mtime = mtime;
    return n;
}

/// Appends a node with its name bytes; links are set by the caller.
inline uint32_t add(tree::Tree& t, tree::Node n, std::string_view name) {
    n.name_off = static_cast<uint32_t>(t.name_arena.size());
    t.name_arena.append(name);
    n.flags =
        static_cast<uint16_t>((n.flags & ~tree::NAME_LEN_MASK) | tree::name_len_bits(name.size()));
    t.nodes.push_back(n);
    return static_cast<uint32_t>(t.nodes.size() - 1);
}

inline void set_children(tree::Tree& t, uint32_t folder, uint32_t first, uint32_t count) {
    t.nodes[folder].first_child = first;
    t.nodes[folder].child_count = count;
}

/// A tree with a bit of everything: every category, nested folders, an
/// excluded folder, hidden and unreadable flags, names of every kind.
inline tree::Tree sample_tree(std::string_view root, bool with_frns) {
    tree::Tree t;
    t.type_exts = {"", "mp4", "png", "mp3", "pdf", "zip", "dll", "cpp", "tmp", "log", "bin"};
    add(t, make(0, tree::NONE, tree::flag::DIR, 0), root);
    // Root children 1..6.
    add(t, make(0, 0, tree::flag::DIR, 0), "docs");
    add(t, make(0, 0, tree::flag::DIR | tree::flag::HIDDEN, 0), ".cache");
    add(t, make(0, 0, tree::flag::DIR, 0), "node_modules");  // excluded
    add(t, make(0, 0, tree::flag::DIR | tree::flag::UNREADABLE, 0), "locked");
    add(t, make(0, 0, tree::flag::DIR | tree::flag::REPARSE, 0), "link");
    add(t, make(7, 0, tree::flag::SYSTEM, 0), "pagefile");
    set_children(t, 0, 1, 6);
    // docs (1) children 7..17: one file per category, odd names.
    const uint32_t first = static_cast<uint32_t>(t.nodes.size());
    const char* names[] = {"a.mp4", "b.png", "c.mp3", "d.pdf", "e.zip",
                           "f.dll", "g.cpp", "h.tmp", "i.log", "j.bin"};
    for (uint16_t c = 1; c <= 10; ++c) {
        uint16_t cat = c <= 9 ? c : 0;
        add(t, make(1000 * c, 1, 0, static_cast<uint16_t>(cat << 12 | c), 1'600'000'000 + c),
            names[c - 1]);
    }
    add(t, make(5, 1, 0, 0), std::string(2000, 'x'));                 // cut to 1023
    add(t, make(6, 1, 0, 0), wtf8::from_native("bad\xff\xfe name"));  // Linux bytes
    std::string lone;                                                 // lone surrogate
    wtf8::push_wide(lone, std::u16string{u'a', static_cast<char16_t>(0xD800), u'b'});
    add(t, make(8, 1, 0, 0), lone);
    add(t, make(9, 1, 0, 0), std::string(1021, 'y') + "\xE4\xB8\xAD");  // cut inside 中
    add(t, make(0, 1, 0, 0), "");
    set_children(t, 1, first, static_cast<uint32_t>(t.nodes.size()) - first);
    // .cache (2): one file that is removed afterwards.
    const uint32_t tmp = add(t, make(100, 2, 0, 8 << 12 | 8), "old.tmp");
    set_children(t, 2, tmp, 1);
    t.excluded = {3};

    // Folder totals (a builder's job), then the size order.
    treebuild::sum_totals(t);
    if (with_frns) {
        for (uint32_t id = 0; id < t.len(); ++id) t.frns.push_back(0x0001'0000'0000'0000ull | id);
    }
    t.finish();
    t.remove(tmp);
    return t;
}

inline void expect_same_tree(const tree::Tree& a, const tree::Tree& b) {
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    EXPECT_EQ(0, std::memcmp(a.nodes.data(), b.nodes.data(), a.nodes.size() * sizeof(tree::Node)));
    EXPECT_EQ(a.name_arena, b.name_arena);
    EXPECT_EQ(a.order, b.order);
    EXPECT_EQ(a.type_exts, b.type_exts);
    EXPECT_EQ(a.frns, b.frns);
    EXPECT_EQ(a.excluded, b.excluded);
}

inline index::Header header_for(const tree::Tree& t) {
    index::Header h;
    h.root = std::string(t.name_bytes(0));
    h.scanned_at = 1'700'000'000;
    h.files = t.node(0).files;
    h.dirs = t.node(0).dirs;
    h.bytes = t.node(0).size;
    h.nodes = t.len();
    return h;
}

inline bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

inline void expect_round_trip(const tree::Tree& t, const std::string& folder) {
    index::Header h = header_for(t);
    auto saved = index::save(folder, t, h);
    ASSERT_TRUE(saved) << saved.error().message;
    auto loaded = index::load(folder, h.root);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->header, h);
    expect_same_tree(loaded->tree, t);
}

}  // namespace qmk::testing
