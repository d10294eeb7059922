// The kernel's answer to "is this file open anywhere else" (platform/openprobe.hpp) over every
// file of a folder, against the move of that folder, and what the probe's lease costs a
// writer that opens a file while it is probed:
//   openprobe_bench TREE TARGET [FILES]
// makes TREE with FILES small files (default 100,000; 1,000 to a folder) unless it is there
// already, probes every file on one thread and on all threads (as the mover does, one
// question per file), moves TREE to TARGET (another file system) with the folder mover, and
// prints the figures and the ratio of the probe to the move. Then a writer process opens one
// file over and over for two seconds while this process probes it over and over; its longest
// open and how many opens waited past 1 ms are printed. Last, TREE is made twice more and
// removed on all threads, once as the mover removes the old copy (only what its walk listed,
// each file under a lease held across its unlink, its change watch asked as it goes) and once
// by the delete engine without leases, against the move. bench/openprobe_bench.sh runs it
// with a tmpfs target.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/fileops/mover.hpp"
#include "core/fileops/ops.hpp"
#include "platform/clock.hpp"
#include "platform/openprobe.hpp"
#include "platform/remove.hpp"

namespace {

using namespace qmk;

constexpr size_t PER_FOLDER = 1000;

bool make_tree(const std::string& root, size_t files) {
    if (::mkdir(root.c_str(), 0755) != 0) return false;
    std::string content(600, 'x');
    for (size_t i = 0; i < files; ++i) {
        const std::string dir = root + "/d" + std::to_string(i / PER_FOLDER);
        if (i % PER_FOLDER == 0 && ::mkdir(dir.c_str(), 0755) != 0) return false;
        const std::string path = dir + "/f" + std::to_string(i % PER_FOLDER) + ".dat";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        content[0] = static_cast<char>('a' + i % 26);
        const size_t size = 100 + i % 500;
        const bool ok = fd >= 0 && ::write(fd, content.data(), size) == static_cast<ssize_t>(size);
        if (fd >= 0) ::close(fd);
        if (!ok) return false;
    }
    ::sync();
    return true;
}

// Probes every file; the milliseconds taken. `free_count` gets the files open nowhere else.
double probe_all(const std::vector<std::string>& paths, bool parallel, size_t& free_count) {
    std::atomic<size_t> free{0};
    const uint64_t t0 = platform::monotonic_ns();
    auto probe_range = [&](size_t from, size_t to) {
        size_t mine = 0;
        for (size_t i = from; i < to; ++i)
            mine += platform::probe_open_elsewhere(paths[i]) == platform::OpenElsewhere::No;
        free.fetch_add(mine, std::memory_order_relaxed);
    };
    if (parallel) {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, paths.size(), 256),
            [&](const tbb::blocked_range<size_t>& r) { probe_range(r.begin(), r.end()); });
    } else {
        probe_range(0, paths.size());
    }
    free_count = free.load();
    return platform::elapsed_ms(t0);
}

int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A writer opening `path` over and over while it is probed over and over.
void writer_meeting_leases(const std::string& path) {
    constexpr int64_t RUN_NS = 2'000'000'000;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const pid_t writer = ::fork();
    if (writer == 0) {
        int64_t out[3] = {0, 0, 0};  // opens, longest wait, waits past 1 ms
        for (const int64_t end = now_ns() + RUN_NS; now_ns() < end; ++out[0]) {
            const int64_t t0 = now_ns();
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
            const int64_t waited = now_ns() - t0;
            if (fd < 0) ::_exit(1);
            ::close(fd);
            out[1] = std::max(out[1], waited);
            out[2] += waited > 1'000'000;
        }
        ::_exit(::write(report[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    ::close(report[1]);
    int64_t probes = 0;
    int64_t refused = 0;
    for (const int64_t end = now_ns() + RUN_NS; now_ns() < end; ++probes)
        refused += platform::probe_open_elsewhere(path) == platform::OpenElsewhere::Yes;
    int64_t got[3] = {0, 0, 0};
    const bool ok = ::read(report[0], got, sizeof got) == sizeof got;
    ::close(report[0]);
    ::waitpid(writer, nullptr, 0);
    if (!ok) {
        std::printf("writer meeting leases: the writer failed\n");
        return;
    }
    std::printf(
        "writer meeting leases: %lld probes (%lld found it open), %lld opens by the writer, "
        "longest open %.3f ms, %lld opens waited past 1 ms\n",
        static_cast<long long>(probes), static_cast<long long>(refused),
        static_cast<long long>(got[0]), static_cast<double>(got[1]) / 1e6,
        static_cast<long long>(got[2]));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: openprobe_bench TREE TARGET [FILES]\n");
        return 2;
    }
    const std::string tree = argv[1];
    const size_t files = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 100'000;
    struct stat st;
    if (::stat(tree.c_str(), &st) != 0 && !make_tree(tree, files)) {
        std::perror("making the tree");
        return 1;
    }
    auto list = mover::walk(tree);
    if (!list) {
        std::printf("walk failed: %s\n", list.error().message.c_str());
        return 1;
    }
    std::vector<std::string> paths;
    for (const mover::FileEntry& f : list->files) paths.push_back(f.path);
    size_t free_one = 0;
    size_t free_all = 0;
    const double one = probe_all(paths, false, free_one);
    const double all = probe_all(paths, true, free_all);
    std::printf(
        "probe of %zu files: one thread %.0f ms (%.2f us/file), all threads %.0f ms; "
        "%zu and %zu open nowhere else\n",
        paths.size(), one, one * 1000 / static_cast<double>(paths.size()), all, free_one, free_all);
    writer_meeting_leases(paths.front());

    mover::Progress p;
    const uint64_t t0 = platform::monotonic_ns();
    auto r = mover::move_out(tree, argv[2], p, nullptr);
    const double move = platform::elapsed_ms(t0);
    if (!r) {
        std::printf("move failed: %s\n", r.error().message.c_str());
        return 1;
    }
    std::printf("move of %llu files: %.0f ms (copy %.0f, check %.0f, flush %.0f)\n",
                static_cast<unsigned long long>(r->files), move, r->copy_ms, r->verify_ms,
                r->flush_ms);
    std::printf("probe / move: %.3f (all threads), %.3f (one thread)\n", all / move, one / move);

    // The removal of an old copy of the same files as the mover removes one, against the delete
    // engine's removal without leases; the walk and the watch are made before the clock starts.
    double removal[2] = {0, 0};
    (void)::unlink(tree.c_str());  // the link the move left
    const mover::FileOps& ops = mover::native_file_ops();
    for (const bool leased : {true, false}) {
        if (!make_tree(tree, files)) {
            std::perror("making the tree");
            return 1;
        }
        Status gone;
        if (leased) {
            auto walked = mover::walk(tree);
            auto watch =
                walked ? ops.watch(tree, *walked) : Result<platform::ChangeWatch>(walked.error());
            if (!watch) {
                std::printf("watch failed: %s\n", watch.error().message.c_str());
                return 1;
            }
            const std::function<bool()> stop = [&] { return watch->changed(false).has_value(); };
            const uint64_t r0 = platform::monotonic_ns();
            const mover::OldCopyRemoval old =
                ops.remove_old_copy(tree, *walked, tree, stop, false, nullptr);
            removal[0] = platform::elapsed_ms(r0);
            gone = old.status;
        } else {
            const ops::Cancel never{false};
            const uint64_t r0 = platform::monotonic_ns();
            const ops::DeleteReport report = ops::delete_tree(
                tree, never, [](uint64_t) {}, [](const ops::Step&) {});
            removal[1] = platform::elapsed_ms(r0);
            if (report.failed != 0)
                gone = Error::io(report.first_failure.value_or(tree) + ": not removed");
        }
        if (!gone) {
            std::printf("removal failed: %s\n", gone.error().message.c_str());
            return 1;
        }
    }
    std::printf("removal of %zu files: under leases %.0f ms, without %.0f ms (%.2f us/file more)\n",
                files, removal[0], removal[1],
                (removal[0] - removal[1]) * 1000 / static_cast<double>(files));
    std::printf("leased removal / move: %.3f\n", removal[0] / move);
    return 0;
}
