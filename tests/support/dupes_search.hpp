// The duplicate search in tests: files with a fixed old time, a walked folder, and one run of
// the search with its progress checked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/duplicates/dupes.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/tempdir.hpp"

namespace qmk::testing {

inline std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

/// Writes `content` below `dir` and gives it the last-write time `mtime`.
inline std::string put(const TempDir& dir, const std::string& rel, const std::string& content,
                       int64_t mtime = PAST) {
    std::string p = dir.write(rel, content);
    EXPECT_TRUE(platform::set_mtime(p, mtime).has_value());
    return p;
}

struct Scanned {
    scan::ScanResult r;
    const tree::Tree& tree() { return **tree_guard; }
    std::optional<scan::Guarded<tree::Tree>::Guard> tree_guard;
};

inline std::unique_ptr<Scanned> scan_dir(const std::string& root) {
    auto s = std::make_unique<Scanned>();
    auto r = scan::scan(root);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    s->r = std::move(*r);
    s->tree_guard.emplace(s->r.state->tree.lock());
    return s;
}

struct Outcome {
    std::vector<dupes::Group> groups;
    uint64_t read_bytes = 0, cache_hits = 0;
    size_t candidates = 0;
};

inline Outcome run(const tree::Tree& t, dupes::HashCache& cache, uint64_t min = 0,
                   std::vector<std::string> exts = {}) {
    dupes::Progress p;
    auto cands = dupes::candidates(t, 0, min, exts);
    Outcome out;
    for (const auto& g : cands) out.candidates += g.size();
    out.groups = dupes::find(std::move(cands), cache, p);
    EXPECT_EQ(p.phase.load(), 3);
    // Every planned byte was dealt with when every file could be read.
    EXPECT_EQ(p.done.load(), p.total.load());
    out.read_bytes = p.read_bytes.load();
    out.cache_hits = p.cache_hits.load();
    return out;
}

}  // namespace qmk::testing
