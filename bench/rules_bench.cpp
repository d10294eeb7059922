// Cleanup-rule evaluation and node search over a synthetic one-million-node tree.
//
// Usage: rules_bench [nodes] [reps] [threads]; threads 0 (the default) leaves the
// shared pool at its automatic size. The tree looks like a user's profile:
// mostly neutral folders and files, with rule-relevant names sprinkled in
// (node_modules projects, temp files, logs, dumps, installers, caches), a
// Windows root, one in nine names non-ASCII. Prints the best and median of
// `reps` runs for each measurement. Goals on 8 cores: evaluation at most
// 100 ms, a name search at most 10 ms.
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/tree_builder.hpp"
#include "core/cleanup/rules.hpp"
#include "core/reports/search.hpp"
#include "core/tree/tree.hpp"
#include "core/tree/treebuild.hpp"
#include "platform/clock.hpp"

namespace {

using qmk::tree::Node;
using qmk::tree::Tree;

// Fixed "now" in seconds, used for the root's mtime, as the base of every node's mtime and as the
// evaluation time, so results that depend on age repeat from run to run.
constexpr uint32_t NOW = 1'900'000'000;

// Grows the tree breadth first from the root. Each parent taken from the queue gets 6 to 35
// consecutive children, and the first four of them are folders that join the queue. The size is
// checked only before each parent, so the tree can pass target by up to 34 nodes: at target−1
// nodes, a parent with 35 children ends at target+34.
Tree build(size_t target) {
    auto made = Tree::with_root("C:\\Users\\Me", qmk::tree::flag::DIR, NOW, target);
    if (!made) std::abort();
    Tree t = std::move(*made);
    const char* dir_names[] = {"src", "docs",   "node_modules", "Temp",   "build",     "assets",
                               "lib", "資料夾", "__pycache__",  "photos", "Downloads", "data"};
    const char* file_names[] = {"report", "clip",        "notes", "x",     "core", "setup",
                                "model",  "thumbcache_", "照片",  "index", "main", "readme"};
    const char* exts[] = {".txt",  ".mp4", ".log", ".tmp", ".dmp", ".exe",
                          ".gguf", ".db",  ".jpg", ".js",  ".rs",  ".md"};
    // Xorshift with a fixed seed, so every run builds the same tree.
    uint64_t rng = 88172645463325252ull;
    auto next = [&] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    std::vector<uint32_t> queue{0};
    size_t qi = 0;
    std::string name;
    while (t.nodes.size() < target && qi < queue.size()) {
        const uint32_t parent = queue[qi++];
        const uint32_t kids = 6 + static_cast<uint32_t>(next() % 30);
        // A parent's children are appended in one run, so first_child and child_count describe
        // them as a contiguous range starting at this index.
        const uint32_t first = static_cast<uint32_t>(t.nodes.size());
        t.nodes[parent].first_child = first;
        t.nodes[parent].child_count = kids;
        // About one parent in four is a project; its fifth child is package.json, and every parent
        // has at least six children.
        const bool project = next() % 4 == 0;
        for (uint32_t k = 0; k < kids; ++k) {
            Node n;
            n.parent = parent;
            // Ages are spread over the 400 days before NOW.
            n.mtime = NOW - static_cast<uint32_t>(next() % (400 * 86400));
            const bool is_dir = k < 4;
            if (is_dir) {
                n.flags = qmk::tree::flag::DIR;
                name = dir_names[next() % std::size(dir_names)];
                // These three names stay bare so that rules keyed on the exact name can match. The
                // other folder names get the child index appended, e.g. "src2".
                if (name != "node_modules" && name != "Temp" && name != "__pycache__") {
                    name += std::to_string(k);
                }
                queue.push_back(first + k);
            } else if (project && k == 4) {
                name = "package.json";
            } else {
                const size_t pick = next() % std::size(file_names);
                name = file_names[pick];
                name += std::to_string(next() % 100000);
                name += exts[next() % std::size(exts)];
                // Files are under 4 MiB (4u << 20 = 4,194,304 bytes). Folders keep the Node
                // default size.
                n.size = next() % (4u << 20);
            }
            t.push_node(n, name);
        }
    }
    // Called once after every node is placed, so it sees the finished tree.
    qmk::treebuild::sum_totals(t);
    return t;
}

// Runs fn reps times and prints the fastest wall time, the middle wall time and the smallest
// processor time. The lists are sorted separately, so these figures may come from different runs.
// reps must be at least one, since the front of the list is read. The printed count comes from the
// last run.
template <typename F>
void measure(const char* what, int reps, F&& fn) {
    std::vector<double> ms;
    std::vector<double> cpu;
    size_t result = 0;
    for (int r = 0; r < reps; ++r) {
        const std::clock_t c0 = std::clock();
        const uint64_t t0 = qmk::platform::monotonic_ns();
        result = fn();
        ms.push_back(qmk::platform::elapsed_ms(t0));
        cpu.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    // Processor time (all threads) shows the work apart from waiting on a busy machine.
    std::printf("%-34s best %8.2f ms  median %8.2f ms  cpu %8.2f ms  (%zu)\n", what, ms.front(),
                ms[ms.size() / 2], cpu.front(), result);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
    const size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    // Held for the whole of main, so the pool limit lasts through building and every measurement.
    // With threads 0 no limit is made.
    std::unique_ptr<tbb::global_control> limit;
    if (threads != 0) {
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      threads);
    }
    const uint64_t t0 = qmk::platform::monotonic_ns();
    Tree tree = build(nodes);
    std::printf("tree: %zu nodes built in %.0f ms\n", tree.nodes.size(),
                qmk::platform::elapsed_ms(t0));
    const auto& rules = qmk::rules::builtin();

    // Evaluates from the root, node 0, at NOW.
    measure("rules::evaluate (groups)", reps,
            [&] { return qmk::rules::evaluate(tree, 0, rules, NOW).size(); });
    measure("search text \"report\"", reps, [&] {
        qmk::search::Query q;
        q.text = "report";
        return qmk::search::search(tree, q).total;
    });
    measure("search pattern \"*.mp4\"", reps, [&] {
        qmk::search::Query q;
        q.text = "*.mp4";
        return qmk::search::search(tree, q).total;
    });
    measure("search exts [log, tmp] > 1 MiB", reps, [&] {
        qmk::search::Query q;
        q.exts = {"log", "tmp"};
        q.min_size = 1 << 20;
        return qmk::search::search(tree, q).total;
    });
    // A default Query, timed for comparison with the filtered searches above.
    measure("matching_ids empty query", reps,
            [&] { return qmk::search::matching_ids(tree, qmk::search::Query{}).size(); });
    return 0;
}
