// Journal-style edits on a large tree: the size order kept current by moving
// single entries, against a full reorder after every edit.
//
//   tree_bench [folders] [files per folder] [edits]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/tree/tree.hpp"

using namespace qmk;

namespace {

// Builds root node 0, then every folder at ids 1..folders, then each folder's files as one
// contiguous run, so first_child and child_count describe every child range. Sizes come from a
// fixed seed, and folder and root totals are summed as files are pushed, before finish() is
// called.
Tree make_tree(uint32_t folders, uint32_t files) {
    Tree t = std::move(Tree::with_root("/bench", tree::flag::DIR, 0).value());
    std::mt19937_64 rng(1);
    // The folders are pushed next, so the root's children start at id 1.
    t.nodes[0].first_child = 1;
    t.nodes[0].child_count = folders;
    for (uint32_t f = 0; f < folders; ++f) {
        Node d;
        d.parent = 0;
        d.flags = tree::flag::DIR;
        t.push_node(d, "d" + std::to_string(f));
    }
    for (uint32_t f = 0; f < folders; ++f) {
        // t.len() is the id the next file will get: with 100 folders of 2000 files, folder 1's
        // files start at 101 and folder 2's at 2101.
        t.nodes[1 + f].first_child = t.len();
        t.nodes[1 + f].child_count = files;
        for (uint32_t i = 0; i < files; ++i) {
            Node n;
            n.parent = 1 + f;
            n.size = n.alloc = rng() % 1'000'000;
            t.push_node(n, "f" + std::to_string(i) + ".bin");
            t.nodes[1 + f].size += n.size;
            t.nodes[1 + f].files += 1;
        }
        t.nodes[0].size += t.nodes[1 + f].size;
        t.nodes[0].files += files;
        t.nodes[0].dirs += 1;
    }
    t.finish();
    return t;
}

// Both calls seed with 2, so each tree sees the same edits; after_each runs inside the timed loop.
template <typename Edit>
double run(Tree& t, uint32_t edits, uint32_t folders, Edit&& after_each) {
    std::mt19937_64 rng(2);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t e = 0; e < edits; ++e) {
        // Every fourth edit (e = 0, 4, 8, ...) inserts into a folder id in 1..folders; the other
        // three resize an existing file.
        if (e % 4 == 0) {
            t.insert(1 + static_cast<uint32_t>(rng() % folders), "new" + std::to_string(e), false,
                     rng() % 1'000'000, 4096, 1);
        } else {
            // Draws ids until one is a file that is not removed.
            uint32_t id = static_cast<uint32_t>(rng() % t.len());
            while (t.node(id).is_dir() || t.node(id).is_removed()) {
                id = static_cast<uint32_t>(rng() % t.len());
            }
            t.update_file(id, rng() % 1'000'000, 4096, 2);
        }
        after_each(t);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t folders = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 100;
    const uint32_t files = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 2000;
    const uint32_t edits = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 2000;

    Tree a = make_tree(folders, files);
    // Copied before any edit so both runs start from the same tree.
    Tree b = a;
    const double moved = run(a, edits, folders, [](Tree&) {});
    const double full = run(b, edits, folders, [](Tree& t) { t.reorder(); });
    std::printf("nodes %u, edits %u: single-entry moves %.1f ms, full reorder each %.1f ms\n",
                a.len(), edits, moved, full);
    std::printf("orders equal: %s\n", a.order == b.order ? "yes" : "NO");
    // A differing order gives exit code 1, so the timing run also checks single-entry moves
    // against a full reorder.
    return a.order == b.order ? 0 : 1;
}
