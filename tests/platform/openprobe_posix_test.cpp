// Asking the kernel whether a file is open elsewhere: another process holding it open for
// reading or writing, or mapped with its descriptor closed; a file nobody holds; files that
// cannot be asked about (another user's, not a regular file, missing). And the lease the
// probe takes for a moment: an opener arriving meanwhile waits only that moment, and the
// kernel's notice to the prober ends nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/openprobe.hpp"
#include "support/files.hpp"
#include "support/leases.hpp"
#include "support/rerun_self.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Another process that holds `path` in one way until it is destroyed.
class OtherProcess {
  public:
    enum class How { Reads, Writes, MapsShared };

    OtherProcess(How how, const std::string& path) {
        int ready[2];
        int stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        const char* p = path.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(stop[1]);  // so that the parent's close ends the read below
            const int fd = ::open(p, how == How::Reads ? O_RDONLY : O_RDWR);
            bool ok = fd >= 0;
            if (ok && how == How::MapsShared) {
                // The mapping alone keeps the file open once its descriptor is closed.
                ok = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED;
                ::close(fd);
            }
            char c = ok ? 'r' : 'e';
            if (::write(ready[1], &c, 1) != 1 || !ok) ::_exit(1);
            (void)::read(stop[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        char c = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'r';
        ::close(ready[0]);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;
    ~OtherProcess() {
        if (stop_ >= 0) ::close(stop_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int stop_ = -1;
    bool ready_ = false;
};

TEST(OpenProbe, SeesEveryOtherOpenerAndForgetsThemOnceGone) {
    TempDir t;
    const std::string file = t.write("doc.txt", "some text");
    EXPECT_EQ(probe_open_elsewhere(file), OpenElsewhere::No);
    struct Case {
        const char* what;
        OtherProcess::How how;
    };
    const Case cases[] = {
        {"open for reading", OtherProcess::How::Reads},
        {"open for writing", OtherProcess::How::Writes},
        {"mapped shared, its descriptor closed", OtherProcess::How::MapsShared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            OtherProcess other(c.how, file);
            ASSERT_TRUE(other.ready());
            EXPECT_EQ(probe_open_elsewhere(file), OpenElsewhere::Yes);
        }
        EXPECT_EQ(probe_open_elsewhere(file), OpenElsewhere::No);
    }
}

TEST(OpenProbe, WhatCannotBeAskedAboutIsUnknown) {
    TempDir t;
    const std::string file = t.write("doc.txt", "some text");
    fs::create_symlink(file, t / "link");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "fifo", "missing", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(probe_open_elsewhere(t / name), OpenElsewhere::Unknown);
    }
}

// Another user's file: only its owner (or root) may take a lease on it. The prober runs as
// an unprivileged user, who may ask about a file of its own.
constexpr const char* OWNER_ENV = "QMK_OPENPROBE_OWNER";

TEST(OpenProbe, AnotherUsersFileIsUnknown) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a file of another user";
    TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    t.write("root.txt", "root's");
    ASSERT_EQ(::chown(t.write("own.txt", "the prober's").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(testing::rerun_self(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
        "OpenProbeOwner.Probe", OWNER_ENV, t.path()));
}

TEST(OpenProbeOwner, Probe) {
    const auto dir = testing::child_folder(OWNER_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of OpenProbe.AnotherUsersFileIsUnknown";
    EXPECT_EQ(probe_open_elsewhere(*dir + "/own.txt"), OpenElsewhere::No);
    EXPECT_EQ(probe_open_elsewhere(*dir + "/root.txt"), OpenElsewhere::Unknown);
}

int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A writer that opens the file over and over while it is probed over and over: many of its
// opens meet a lease (hundreds a second on an idle machine). Each such open waits for the
// lease to be dropped, and the kernel tells the prober with a signal, which must not end it.
TEST(OpenProbe, AnOpenerMeetingTheLeaseWaitsOnlyAMoment) {
    TempDir t;
    const std::string file = t.write("log.txt", "");
    constexpr int64_t RUN_NS = 1'000'000'000;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        int64_t longest = 0;
        int64_t opens = 0;
        for (const int64_t end = now_ns() + RUN_NS; now_ns() < end; ++opens) {
            const int64_t t0 = now_ns();
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
            const int64_t waited = now_ns() - t0;
            if (fd < 0 || ::write(fd, "x", 1) != 1) ::_exit(1);
            ::close(fd);
            if (waited > longest) longest = waited;
        }
        const int64_t out[2] = {opens, longest};
        ::_exit(::write(report[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    ::close(report[1]);
    int64_t probes = 0;
    for (const int64_t end = now_ns() + RUN_NS; now_ns() < end; ++probes)
        (void)probe_open_elsewhere(file);
    int64_t got[2] = {0, 0};
    const bool reported = ::read(report[0], got, sizeof got) == sizeof got;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(probes, 1000);
    EXPECT_GT(got[0], 1000);
    // The system lets an opener wait for a lease for 45 s by default before breaking it.
    EXPECT_LT(got[1], 2'000'000'000) << "an open waited " << got[1] / 1'000'000 << " ms";
}

// A lease kept by the probe stands until it is taken over or the set of kept leases lets it
// go: an opener meanwhile waits, and the set tells that somebody does. It is kept only on the
// file expected; one taken over is the taker's to drop.
TEST(OpenProbe, AKeptLeaseTellsOfAnOpenerUntilItGoes) {
    TempDir t;
    const std::string file = t.write("log.txt", "first\n");
    const std::string other = t.write("other.txt", "other");
    struct stat st {};
    struct stat ost {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_EQ(::stat(other.c_str(), &ost), 0);
    const std::pair<uint64_t, uint64_t> key{st.st_dev, st.st_ino};
    const std::pair<uint64_t, uint64_t> other_key{ost.st_dev, ost.st_ino};
    intptr_t kept = -1;
    // Asked as another file: no lease kept on this one.
    EXPECT_EQ(probe_open_elsewhere(file, nullptr, ost.st_dev, ost.st_ino, kept), OpenElsewhere::No);
    EXPECT_EQ(kept, -1);
    intptr_t kept_other = -1;
    ASSERT_EQ(probe_open_elsewhere(file, nullptr, key.first, key.second, kept), OpenElsewhere::No);
    ASSERT_EQ(probe_open_elsewhere(other, nullptr, ost.st_dev, ost.st_ino, kept_other),
              OpenElsewhere::No);
    ASSERT_GE(kept, 0);
    ASSERT_GE(kept_other, 0);
    HeldLeases leases;
    leases.hold({key, other_key}, {kept, kept_other});
    EXPECT_EQ(leases.undisturbed(key.first, key.second), true);
    EXPECT_TRUE(leases.disturbed().empty());
    // An opener waits for the lease, and the set tells of it.
    const pid_t opener = testing::append_once(file, "second\n");
    ASSERT_GT(opener, 0);
    ASSERT_TRUE(testing::await_lease_break(st.st_ino));
    EXPECT_EQ(leases.undisturbed(key.first, key.second), false);
    EXPECT_EQ(leases.disturbed(), (std::vector<std::pair<uint64_t, uint64_t>>{key}));
    // The other file's lease, taken over, is the taker's: the set no longer knows it.
    const intptr_t taken = leases.take(other_key.first, other_key.second);
    EXPECT_EQ(taken, kept_other);
    EXPECT_EQ(leases.undisturbed(other_key.first, other_key.second), std::nullopt);
    EXPECT_EQ(::fcntl(static_cast<int>(taken), F_GETLEASE), F_WRLCK);
    ::close(static_cast<int>(taken));
    // Let go, the opener has its file and writes.
    leases.release();
    int status = -1;
    ASSERT_EQ(::waitpid(opener, &status, 0), opener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testing::slurp(file), "first\nsecond\n");
    EXPECT_EQ(leases.undisturbed(key.first, key.second), std::nullopt);
}

// Where a lease sees only the openers of one view of a file, the file could not be checked:
// a FUSE mount (bindfs) over a folder, whose files another process may hold by their own
// path. A holder of the same view is still seen. On an overlay the entry beneath a file is
// the upper folder's, else the first lower folder's that has it; a whiteout hides it. Runs
// as root in a mount namespace of its own; the child half skips when run directly.
constexpr const char* MOUNTS_ENV = "QMK_OPENPROBE_MOUNTS";

TEST(OpenProbe, LeasesOfOneViewOnlyAndTheEntriesBeneathAnOverlay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("OpenProbeMounts.Child", MOUNTS_ENV));
}

TEST(OpenProbeMounts, Child) {
    const auto dir = testing::child_folder(MOUNTS_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of OpenProbe.*";
    const std::string tmp = *dir + "/fs";
    fs::create_directories(tmp);
    ASSERT_EQ(::mount("none", tmp.c_str(), "tmpfs", 0, "size=16m"), 0);

    // FUSE.
    if (fs::exists("/usr/bin/bindfs")) {
        fs::create_directories(tmp + "/real");
        fs::create_directories(tmp + "/view");
        std::ofstream(tmp + "/real/f.txt") << "text";
        ASSERT_EQ(testing::run_process({"/usr/bin/bindfs", tmp + "/real", tmp + "/view"}, {}).code,
                  0);
        const std::string view = tmp + "/view/f.txt";
        EXPECT_EQ(probe_open_elsewhere(view), OpenElsewhere::Unknown);
        {
            OtherProcess beneath(OtherProcess::How::Writes, tmp + "/real/f.txt");
            ASSERT_TRUE(beneath.ready());
            EXPECT_EQ(probe_open_elsewhere(view), OpenElsewhere::Unknown);
        }
        {
            OtherProcess same_view(OtherProcess::How::Writes, view);
            ASSERT_TRUE(same_view.ready());
            EXPECT_EQ(probe_open_elsewhere(view), OpenElsewhere::Yes);
        }
        ::umount2((tmp + "/view").c_str(), MNT_DETACH);
    } else {
        ADD_FAILURE() << "bindfs is missing (scripts/deps.sh test installs it)";
    }

    // Overlays.
    for (const char* d : {"lower/d", "upper/d", "work", "merged", "plain", "r/lower", "r/upper",
                          "r/work", "r/merged"})
        fs::create_directories(tmp + "/" + d);
    for (const char* f : {"lower/low.txt", "lower/both.txt", "lower/hidden.txt", "lower/d/deep.txt",
                          "upper/up.txt", "upper/both.txt"})
        std::ofstream(tmp + "/" + f) << f;
    const std::string merged = tmp + "/merged";
    const std::string options =
        "lowerdir=" + tmp + "/lower,upperdir=" + tmp + "/upper,workdir=" + tmp + "/work";
    ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()), 0)
        << std::strerror(errno);
    ASSERT_TRUE(fs::remove(merged + "/hidden.txt"));  // a whiteout in the upper folder
    const Beneath top(merged);
    EXPECT_TRUE(top.any());
    struct Case {
        std::string rel;
        std::string beneath;  // empty: none
    };
    const Case cases[] = {
        {"up.txt", tmp + "/upper/up.txt"},
        {"low.txt", tmp + "/lower/low.txt"},
        {"both.txt", tmp + "/upper/both.txt"},
        {"d", tmp + "/upper/d"},
        {"d/deep.txt", tmp + "/lower/d/deep.txt"},
        {"hidden.txt", ""},
        {"missing.txt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        const auto b = top.entry(c.rel);
        EXPECT_EQ(b ? b->path : "", c.beneath);
        struct stat st {};
        if (b) {
            ASSERT_EQ(::stat(c.beneath.c_str(), &st), 0);
            EXPECT_EQ(b->ino, st.st_ino);
            EXPECT_EQ(b->dev, st.st_dev);
        }
    }
    const auto deep = Beneath(merged + "/d").entry("deep.txt");
    EXPECT_EQ(deep ? deep->path : "", tmp + "/lower/d/deep.txt");
    EXPECT_TRUE(Beneath(tmp + "/plain").known());
    EXPECT_FALSE(Beneath(tmp + "/plain").any());
    // Layers given as relative paths: relative to whoever mounted, which nothing tells later.
    ASSERT_EQ(::chdir((tmp + "/r").c_str()), 0);
    ASSERT_EQ(
        ::mount("overlay", "merged", "overlay", 0, "lowerdir=lower,upperdir=upper,workdir=work"),
        0);
    const Beneath relative(tmp + "/r/merged");
    EXPECT_FALSE(relative.known());
    EXPECT_FALSE(relative.any());
}

}  // namespace
}  // namespace qmk::platform
