// Folders kept open for a run of questions: answers as by the whole path, the folder first
// opened answering for its files, no descriptor kept past the memo, none taken near the limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fileread.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/movefs.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

namespace fs = std::filesystem;

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Files in more folders than the memo keeps, asked about in turns: each answer is the one the
// whole path gives, and no folder stays open once the memo is gone.
TEST(FolderMemo, AnswersAsTheWholePathAndKeepsNoFolderOpenAfterwards) {
    testing::TempDir t;
    constexpr int FOLDERS = 6;
    for (int d = 0; d < FOLDERS; ++d) {
        fs::create_directories(t / ("d" + std::to_string(d)));
        ASSERT_TRUE(write_file(t / ("d" + std::to_string(d) + "/f"), std::string(d + 1, 'x')));
    }
    const size_t before = open_descriptors();
    {
        ASSERT_TRUE(FolderMemo::room());
        FolderMemo memo;
        for (int round = 0; round < 3; ++round)
            for (int d = 0; d < FOLDERS; ++d) {
                const std::string path = t / ("d" + std::to_string(d) + "/f");
                auto by_memo = node_facts(path, &memo);
                auto whole = node_facts(path);
                ASSERT_TRUE(by_memo && whole);
                EXPECT_EQ(by_memo->ino, whole->ino);
                EXPECT_EQ(by_memo->size, static_cast<uint64_t>(d + 1));
                auto read = ReadHandle::open(path, AccessTime::Keep, &memo);
                ASSERT_TRUE(read);
                EXPECT_EQ(read->stamp().size, static_cast<uint64_t>(d + 1));
            }
        EXPECT_LE(open_descriptors(), before + 4);
        // Not a folder, or none: the whole path says so.
        EXPECT_FALSE(node_facts(t / "d0/f/g", &memo));
        EXPECT_TRUE(node_facts(t / "none/f", &memo).error().is_not_found());
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A folder renamed after it was first asked for is still the folder reached: the memo answers
// for what it opened, not for whatever takes the name later.
TEST(FolderMemo, AFolderRenamedSinceIsStillTheOneFirstOpened) {
    testing::TempDir t;
    fs::create_directories(t / "d");
    ASSERT_TRUE(write_file(t / "d/f", "first"));
    FolderMemo memo;
    auto first = node_facts(t / "d/f", &memo);
    ASSERT_TRUE(first);
    fs::rename(t / "d", t / "moved");
    fs::create_directories(t / "d");
    ASSERT_TRUE(write_file(t / "d/f", "second one"));
    auto again = node_facts(t / "d/f", &memo);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ino, first->ino);
    EXPECT_EQ(again->size, 5u);
    EXPECT_EQ(node_facts(t / "d/f")->size, 10u);
}

// With no descriptor left for a folder the question goes by the whole path.
TEST(FolderMemo, WithNoDescriptorLeftTheWholePathAnswers) {
    testing::TempDir t;
    fs::create_directories(t / "d");
    ASSERT_TRUE(write_file(t / "d/f", "abc"));
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    // No descriptor above the highest one open now.
    size_t highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
        highest = std::max<size_t>(highest, std::stoul(e.path().filename().string()));
    struct rlimit tight = was;
    tight.rlim_cur = highest + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The free ones below it taken too.
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    Result<NodeFacts> facts = Error();
    Status readable;
    {
        EXPECT_FALSE(FolderMemo::room());
        FolderMemo memo;
        EXPECT_EQ(memo.folder(t / "d"), -1);
        facts = node_facts(t / "d/f", &memo);
        readable = may_read(t / "d/f", &memo);
    }
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->size, 3u);
    EXPECT_TRUE(readable);
}

}  // namespace
}  // namespace qmk::platform
