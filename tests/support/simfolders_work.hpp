// The content check of similar folders in tests: what it is handed for a walked tree.
#pragma once

#include <utility>
#include <vector>

#include "core/duplicates/simfolders.hpp"

namespace qmk::testing {

/// Every pair of folders of `t` that share a byte, each with the pairs of files it shares.
inline std::vector<std::pair<simfolders::Pair, std::vector<simfolders::FilePair>>> pairs_to_confirm(
    const tree::Tree& t) {
    simfolders::Options o;
    o.min_shared = 1;
    std::vector<std::pair<simfolders::Pair, std::vector<simfolders::FilePair>>> work;
    for (const simfolders::Pair& p : simfolders::candidates(t, 0, {}, o))
        work.emplace_back(p, simfolders::file_pairs(t, p.a, p.b, {}));
    return work;
}

}  // namespace qmk::testing
