// Similar videos against what only a POSIX system gives: FIFOs named like videos, names that
// differ only in case, a process that cannot start another thread, few descriptors, a memory
// limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/duplicates/simvideos.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/few_descriptors.hpp"
#include "support/files.hpp"
#include "support/fsfixture.hpp"
#include "support/host.hpp"

namespace qmk::simvideos {
namespace {

using testing::FakeFfmpeg;
using testing::probe_line;

using testing::PAST;

TEST(SimVideosPosix, FifoNamedLikeAVideoIsNeverHandedOver) {
    FakeFfmpeg fake;
    const std::string fifo = fake.dir() / "stream.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string real = fake.video("real.mp4", probe_line() + "seed 1\n");
    ASSERT_TRUE(platform::set_mtime(real, PAST).has_value());

    // As the scan finds them: the FIFO is a candidate by its name.
    auto scanned = scan::scan(fake.dir().path());
    ASSERT_TRUE(scanned.has_value());
    auto guard = scanned->state->tree.lock();
    auto cands = simimages::candidates(*guard, 0, {}, 0, {"mp4"});
    ASSERT_EQ(cands.size(), 2u);
    Cache cache;
    simimages::Progress p;
    auto r = hash_all(fake.tools(), cands, cache, p, 2);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].path, real);
    EXPECT_EQ(p.done.load(), 2u);
    EXPECT_TRUE(FakeFfmpeg::calls(fifo).empty()) << "ffprobe would wait for a writer for ever";
    // Nor through a link; a link to a video is followed, as the programs would.
    const std::string to_fifo = fake.dir() / "to-fifo.mp4";
    const std::string to_real = fake.dir() / "to-real.mp4";
    ASSERT_EQ(::symlink(fifo.c_str(), to_fifo.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), to_real.c_str()), 0);
    for (const auto& path : {fifo, to_fifo}) {
        EXPECT_FALSE(probe_video(fake.tools(), path).has_value());
        EXPECT_FALSE(grab_frame(fake.tools(), path, 1.0, 64).has_value());
        EXPECT_TRUE(FakeFfmpeg::calls(path).empty());
    }
    EXPECT_TRUE(probe_video(fake.tools(), to_real).has_value());
}

TEST(SimVideosPosix, KeysKeepTheCaseOfPosixPaths) {
    FakeFfmpeg fake;
    const std::string upper = fake.video("Clip.mp4", probe_line() + "seed 1\n");
    const std::string lower = fake.video("clip.mp4", probe_line() + "seed 2\n");
    for (const auto& p : {upper, lower}) ASSERT_TRUE(platform::set_mtime(p, PAST).has_value());
    EXPECT_EQ(Cache::key(upper), upper);
    EXPECT_EQ(Cache::key("C:\\Clips\\A.MP4"), "c:\\clips\\a.mp4");

    Cache cache;
    simimages::Progress p;
    const std::vector<dupes::Candidate> cands = {FakeFfmpeg::candidate(upper, 1),
                                                 FakeFfmpeg::candidate(lower, 2)};
    auto first = hash_all(fake.tools(), cands, cache, p, 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(cache.map.size(), 2u);
    // The second run answers each from its own entry.
    simimages::Progress p2;
    auto second = hash_all(fake.tools(), cands, cache, p2, 1);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ(p2.cache_hits.load(), 2u);
    EXPECT_EQ((*second)[0].frames, (*first)[0].frames);
    EXPECT_EQ((*second)[1].frames, (*first)[1].frames);
    EXPECT_NE((*second)[0].frames, (*second)[1].frames);
}

// With the address space nearly used up, few thread stacks can be mapped: the run goes on with
// the workers that start (this thread where none does) and hands every video over.
TEST(SimVideosPosix, PoolStartsTheThreadsTheLimitLeavesRoomFor) {
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        std::vector<dupes::Candidate> cands(4096);
        for (auto& c : cands) c.path = c.native = "/nonexistent.mp4";
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        // What this process maps now, read from /proc, plus a little room.
        auto status = platform::read_file("/proc/self/statm", 4096);
        const uint64_t pages = status ? std::stoull(*status) : 0;
        lim.rlim_cur = pages * 4096 + (64ull << 20);
        setrlimit(RLIMIT_AS, &lim);
        Cache cache;
        simimages::Progress p;
        auto r = hash_all(Tools{}, cands, cache, p, 4096);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            std::exit(1);
        }
        std::fprintf(stderr, "handed over %llu\n", static_cast<unsigned long long>(p.done.load()));
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "handed over 4096\n");
}

// With six descriptors to spare one program can start (a run holds five at its start), not the
// many the workers start at once: the videos whose programs could not start are signed again
// alone, and the run gives what it gives without a limit. With two to spare not even one can,
// and the run says so.
TEST(SimVideosPosix, FewDescriptorsSignEveryVideoOrSaySo) {
    FakeFfmpeg fake;
    for (int i = 0; i < 3; ++i) {
        const std::string v = fake.video("v" + std::to_string(i) + ".mp4",
                                         probe_line() + "seed " + std::to_string(i + 1) + "\n");
        ASSERT_TRUE(platform::set_mtime(v, PAST).has_value());
    }
    EXPECT_TRUE(testing::rerun_self({}, "SimVideosFewDescriptorsChild.Sign",
                                    testing::FEW_DESCRIPTORS_ENV, fake.dir().path()));
}

TEST(SimVideosFewDescriptorsChild, Sign) {
    const auto dir = testing::child_folder(testing::FEW_DESCRIPTORS_ENV);
    if (!dir) GTEST_SKIP() << "run by SimVideosPosix.FewDescriptorsSignEveryVideoOrSaySo";
    const auto tools = tools_in(*dir + "/bin");
    ASSERT_TRUE(tools.has_value());
    std::vector<dupes::Candidate> cands;
    for (uint32_t i = 0; i < 3; ++i)
        cands.push_back(FakeFfmpeg::candidate(*dir + "/v" + std::to_string(i) + ".mp4", i));
    auto sign = [&] {
        Cache cache;
        simimages::Progress p;
        testing::SearchAnswer<
            std::vector<std::pair<std::string, std::vector<simimages::FrameHash>>>>
            a;
        auto r = hash_all(*tools, cands, cache, p, 3);
        EXPECT_TRUE(r.has_value());
        if (r)
            for (const Video& v : *r) a.found.emplace_back(v.path, v.frames);
        a.short_of = p.short_of.load();
        return a;
    };
    const auto whole = sign();
    ASSERT_EQ(whole.found.size(), 3u);
    testing::expect_whole_or_short_of_descriptors(sign, whole.found, 6, 2);
}

// Under a limit on the address space or on private memory (`ulimit -v`, `ulimit -d`) the
// programs found are to run on one thread: they inherit the limit, and their threads would not
// fit in it.
TEST(SimVideosPosix, UnderAMemoryLimitTheProgramsRunOnOneThread) {
    FakeFfmpeg fake;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        SCOPED_TRACE(resource == RLIMIT_AS ? "address space" : "private memory");
        const int code = testing::in_child([&] {
            ::unsetenv("RS_QUAYMARK_NO_FFMPEG");
            struct rlimit lim {};
            if (::getrlimit(resource, &lim) != 0) return 90;
            // Far more than the process maps: the limit is there, nothing runs short.
            lim.rlim_cur = rlim_t{1} << 46;
            if (lim.rlim_max != RLIM_INFINITY && lim.rlim_cur > lim.rlim_max) return 91;
            if (::setrlimit(resource, &lim) != 0) return 92;
            const auto found = find_ffmpeg(fake.bin());
            if (!found) return 10;
            return found->one_thread ? 0 : 11;
        });
        EXPECT_EQ(code, 0);
    }
}

}  // namespace
}  // namespace qmk::simvideos
