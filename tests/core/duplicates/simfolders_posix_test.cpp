// The content check of similar folders under a limit on open files.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/duplicates/simfolders.hpp"
#include "core/walk/scan.hpp"
#include "support/dupes_search.hpp"
#include "support/few_descriptors.hpp"
#include "support/simfolders_work.hpp"
#include "support/tempdir.hpp"

namespace qmk::simfolders {
namespace {

// With one descriptor to spare and eight workers, most pairs cannot open their files while the
// others hold theirs: each is checked again once the workers are done, and every pair keeps the
// share it has without a limit. With none to spare no file can be read, and the check says so.
TEST(SimFoldersPosix, FewDescriptorsConfirmEveryPairOrSaySo) {
    testing::TempDir dir;
    // Twelve pairs of folders, each with files of sizes of its own; one file of each pair
    // differs, so that every share is the one its contents give.
    for (uint64_t k = 0; k < 12; ++k) {
        for (uint64_t f = 0; f < 3; ++f) {
            const uint64_t size = 4096 + 100 * k + f;
            const std::string name = "/f" + std::to_string(f);
            testing::put(dir, "a" + std::to_string(k) + name,
                         testing::random_bytes(size, 10 * k + f));
            testing::put(dir, "b" + std::to_string(k) + name,
                         testing::random_bytes(size, 10 * k + f + (f == 2)));
        }
    }
    EXPECT_TRUE(testing::rerun_self({}, "SimFoldersFewDescriptorsChild.Confirm",
                                    testing::FEW_DESCRIPTORS_ENV, dir.path()));
}

TEST(SimFoldersFewDescriptorsChild, Confirm) {
    const auto dir = testing::child_folder(testing::FEW_DESCRIPTORS_ENV);
    if (!dir) GTEST_SKIP() << "run by SimFoldersPosix.FewDescriptorsConfirmEveryPairOrSaySo";
    auto scanned = scan::scan(*dir);
    ASSERT_TRUE(scanned.has_value());
    auto guard = scanned->state->tree.lock();
    const auto work = testing::pairs_to_confirm(*guard);
    auto check = [&] {
        dupes::HashCache cache;
        std::mutex lock;
        dupes::Progress p;
        testing::SearchAnswer<std::vector<std::tuple<uint32_t, uint32_t, uint64_t>>> a;
        for (const Pair& pair :
             testing::on_search_threads([&] { return confirm(work, 0.3, lock, cache, p); }))
            a.found.emplace_back(pair.a, pair.b, pair.shared);
        a.short_of = p.short_of.load();
        return a;
    };
    const auto whole = check();
    ASSERT_EQ(whole.found.size(), 12u);
    testing::expect_whole_or_short_of_descriptors(check, whole.found, 1, 0);
}

}  // namespace
}  // namespace qmk::simfolders
