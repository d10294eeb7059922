// Journal replay on a large saved tree: a mix of creations, deletions,
// renames, moves between folders and size changes, replayed with
// `usn::apply` (record-number map built inside the call, a metadata lookup
// that answers every file).
//
//   usn_bench [top folders] [subfolders each] [files each] [changes]
//
// The default is 100 x 100 folders of 100 files (1,010,101 nodes) and 50,000
// changes; the figure to hold is at most 2 s for that.
//
//   usn_bench folder [files already there] [creations] [interleaved]
//
// Creations into one folder (a download or cache folder), with the time and the
// peak memory of the replay: memory must grow with the changes, not with the
// creations times the folder's size. "interleaved" follows each creation with a
// write to a file of another folder, as a cache writing its index does.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/ntfs/usn.hpp"
#include "core/tree/treebuild.hpp"

using namespace qmk;

namespace {

constexpr uint64_t FIRST_RECORD = 64;

/// Three levels below the root, breadth first; node i has record FIRST_RECORD + i.
Tree make_tree(uint32_t top, uint32_t sub, uint32_t files) {
    Tree t = std::move(Tree::with_root("C:\\bench", tree::flag::DIR, 0).value());
    std::mt19937_64 rng(1);
    std::vector<uint32_t> level{0};
    const uint32_t counts[3] = {top, sub, files};
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<uint32_t> next;
        for (uint32_t parent : level) {
            t.nodes[parent].first_child = t.len();
            t.nodes[parent].child_count = counts[depth];
            for (uint32_t i = 0; i < counts[depth]; ++i) {
                Node n;
                n.parent = parent;
                if (depth < 2) {
                    n.flags = tree::flag::DIR;
                    next.push_back(t.push_node(n, "d" + std::to_string(i)));
                } else {
                    n.size = n.alloc = rng() % 1'000'000;
                    n.mtime = 1;
                    t.push_node(n, "f" + std::to_string(i) + ".bin");
                }
            }
        }
        level = std::move(next);
    }
    treebuild::sum_totals(t);
    t.frns.resize(t.len());
    t.frns[0] = 5;
    for (uint32_t i = 1; i < t.len(); ++i) t.frns[i] = FIRST_RECORD + i;
    t.finish();
    return t;
}

/// Peak resident memory of the process so far, in MiB.
double peak_mib() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int folder_case(uint32_t old_files, uint32_t creations, bool interleaved) {
    // Root (record 5) > "cache" (record 6) holding the old files, and "index" (record 7)
    // holding one file that the interleaved case writes after each creation.
    Tree t = std::move(Tree::with_root("C:\\bench", tree::flag::DIR, 0).value());
    Node cache, index, log;
    cache.parent = index.parent = 0;
    cache.flags = index.flags = tree::flag::DIR;
    t.nodes[0].first_child = 1;
    t.nodes[0].child_count = 2;
    const uint32_t cache_id = t.push_node(cache, "cache");
    const uint32_t index_id = t.push_node(index, "index");
    t.nodes[cache_id].first_child = t.len();
    t.nodes[cache_id].child_count = old_files;
    for (uint32_t i = 0; i < old_files; ++i) {
        Node f;
        f.parent = cache_id;
        f.size = f.alloc = 4096;
        t.push_node(f, "old" + std::to_string(i) + ".bin");
    }
    // Last, so the cache folder's files do not end the node array (as in a scanned tree).
    log.parent = index_id;
    log.size = log.alloc = 10;
    t.nodes[index_id].first_child = t.push_node(log, "index.dat");
    t.nodes[index_id].child_count = 1;
    treebuild::sum_totals(t);
    t.frns.resize(t.len());
    for (uint32_t i = 0; i < t.len(); ++i) t.frns[i] = 5 + i;
    t.finish();

    std::vector<usn::Change> changes;
    for (uint32_t k = 0; k < creations; ++k) {
        usn::Change c;
        c.file = 1'000'000 + k;
        c.parent = 6;
        c.reason = usn::reason::CLOSE | usn::reason::FILE_CREATE | usn::reason::DATA_EXTEND;
        c.name = "new" + std::to_string(k) + ".tmp";
        c.attributes = 0x20;
        changes.push_back(c);
        if (interleaved) {
            c.file = 5 + t.nodes[index_id].first_child;
            c.parent = 7;
            c.reason = usn::reason::CLOSE | usn::reason::DATA_EXTEND;
            c.name = "index.dat";
            changes.push_back(c);
        }
    }

    const uint32_t n0 = t.len();
    const double before = peak_mib();
    uint64_t step = 0;
    const auto start = std::chrono::steady_clock::now();
    const usn::ApplyStats s = usn::apply(t, changes, [&](const std::string&) {
        return std::optional<usn::FileMeta>(usn::FileMeta{100 + ++step % 1000, 4096, 2});
    });
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = peak_mib();
    std::printf(
        "replay of %u creations%s into a folder of %u files: %.3f s, peak memory %.1f MiB "
        "(%.1f MiB before the replay); node slots %u -> %u; created %llu resized %llu\n",
        creations, interleaved ? " (each followed by a write elsewhere)" : "", old_files, secs,
        peak, before, n0, t.len(), static_cast<unsigned long long>(s.created),
        static_cast<unsigned long long>(s.resized));
    return s.created == creations ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "folder") {
        const uint32_t old_files = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1000;
        const uint32_t creations = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 3000;
        return folder_case(old_files, creations, argc > 4 && std::string(argv[4]) == "interleaved");
    }
    const uint32_t top = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 100;
    const uint32_t sub = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 100;
    const uint32_t files = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 100;
    const uint32_t count = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 50'000;

    Tree t = make_tree(top, sub, files);
    const uint32_t n0 = t.len();
    std::vector<uint32_t> folders, file_ids;
    for (uint32_t i = 1; i < n0; ++i) (t.node(i).is_dir() ? folders : file_ids).push_back(i);
    // Leaf folders (those holding files) receive the creations and moves.
    std::vector<uint32_t> leaves;
    for (uint32_t f : folders)
        if (t.node(f).parent != 0) leaves.push_back(f);

    std::mt19937_64 rng(7);
    std::vector<usn::Change> changes;
    changes.reserve(count);
    uint64_t next_record = FIRST_RECORD + n0;
    std::vector<uint64_t> created;
    auto rec_of = [&](uint32_t id) { return t.frns[id]; };
    for (uint32_t k = 0; k < count; ++k) {
        usn::Change c;
        const uint32_t kind = static_cast<uint32_t>(rng() % 100);
        const uint32_t file = file_ids[rng() % file_ids.size()];
        const uint32_t leaf = leaves[rng() % leaves.size()];
        if (kind < 20) {  // creation, later written again
            c.file = next_record++;
            c.parent = rec_of(leaf);
            c.reason = usn::reason::CLOSE | usn::reason::FILE_CREATE | usn::reason::DATA_EXTEND;
            c.name = "new" + std::to_string(k) + ".dat";
            created.push_back(c.file);
        } else if (kind < 30) {  // deletion (some of files already gone: ignored)
            c.file = rec_of(file);
            c.parent = rec_of(t.node(file).parent);
            c.reason = usn::reason::CLOSE | usn::reason::FILE_DELETE;
            c.name = "x";
        } else if (kind < 50) {  // rename in place
            c.file = rec_of(file);
            c.parent = rec_of(t.node(file).parent);
            c.reason = usn::reason::CLOSE | usn::reason::RENAME_NEW_NAME;
            c.name = "renamed" + std::to_string(k) + ".bin";
        } else if (kind < 60) {  // move to another folder
            c.file = rec_of(file);
            c.parent = rec_of(leaf);
            c.reason = usn::reason::CLOSE | usn::reason::RENAME_NEW_NAME;
            c.name = "moved" + std::to_string(k) + ".bin";
        } else {  // size change, of an old file or one created earlier
            c.file =
                (!created.empty() && kind < 70) ? created[rng() % created.size()] : rec_of(file);
            c.parent = rec_of(leaf);
            c.reason = usn::reason::CLOSE | usn::reason::DATA_EXTEND;
            c.name = "w";
        }
        c.attributes = 0x20;
        changes.push_back(std::move(c));
    }

    uint64_t asked = 0;
    const auto start = std::chrono::steady_clock::now();
    const usn::ApplyStats s = usn::apply(t, changes, [&](const std::string& p) {
        ++asked;
        return std::optional<usn::FileMeta>(usn::FileMeta{p.size() * 1000, p.size() * 1024, 2});
    });
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf(
        "nodes before %u, after %u; changes %u: created %llu deleted %llu renamed %llu resized "
        "%llu "
        "ignored %llu; lookups %llu\n",
        n0, t.len(), count, static_cast<unsigned long long>(s.created),
        static_cast<unsigned long long>(s.deleted), static_cast<unsigned long long>(s.renamed),
        static_cast<unsigned long long>(s.resized), static_cast<unsigned long long>(s.ignored),
        static_cast<unsigned long long>(asked));
    std::printf("usn::apply: %.3f s (%.1f us per change)\n", secs, secs * 1e6 / count);
    Tree fresh = t;
    fresh.reorder();
    if (fresh.order != t.order) {
        std::printf("size order differs from a full reorder\n");
        return 1;
    }
    return secs <= 2.0 ? 0 : 1;
}
