// The delete engine, the listing, the Recycle Bin, the delete of a list of
// chosen paths and the lock holders against the programs people use instead:
// rm -rf, find, gio trash, rm -f; the delete beside
// its floor, a bare unlinkat loop over the same tree on as many threads (what
// the file system itself allows); a deep chain at two depths; and the time
// `holders` takes on this machine.
// Usage: ops_bench WORK_DIR [FILES] [FOLDERS]   (default 100000 files in 100 folders)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fileops/ops.hpp"
#include "platform/env.hpp"
#include "platform/holders.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs a program (no shell) with standard output thrown away; its seconds.
double timed_run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return seconds_since(t0);
}

void make_tree(const std::string& root, size_t files, size_t folders) {
    fs::create_directories(root);
    const std::string body(100, 'x');
    for (size_t d = 0; d < folders; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        fs::create_directory(dir);
        for (size_t f = d; f < files; f += folders) {
            const std::string p = dir + "/f" + std::to_string(f);
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, body.data(), body.size()) < 0) std::exit(1);
            ::close(fd);
        }
    }
    ::sync();
}

double delete_with(const std::string& root, int threads) {
    const qmk::ops::Cancel never{false};
    tbb::task_arena arena(threads);
    double s = 0;
    arena.execute([&] {
        const auto t0 = Clock::now();
        const auto r = qmk::ops::delete_tree(
            root, never, [](uint64_t) {}, [](const qmk::ops::Step&) {});
        s = seconds_since(t0);
        if (r.failed != 0)
            std::fprintf(stderr, "delete_tree: %llu failures\n",
                         static_cast<unsigned long long>(r.failed));
    });
    return s;
}

// The floor: every file of `make_tree`'s tree unlinked by name from its
// folder's descriptor, runs of 64 handed out to `threads` threads, then the
// folders; no listing, no checks.
double unlink_floor(const std::string& root, size_t files, size_t folders, int threads) {
    const auto t0 = Clock::now();
    const int top = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> dirs;
    for (size_t d = 0; d < folders; ++d)
        dirs.push_back(
            ::openat(top, ("d" + std::to_string(d)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::pair<size_t, size_t>> runs;  // (folder, first file)
    for (size_t d = 0; d < folders; ++d)
        for (size_t f = d; f < files; f += folders * 64) runs.emplace_back(d, f);
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (size_t r; (r = next.fetch_add(1)) < runs.size();) {
                const auto [d, first] = runs[r];
                for (size_t f = first, k = 0; f < files && k < 64; f += folders, ++k)
                    ::unlinkat(dirs[d], ("f" + std::to_string(f)).c_str(), 0);
            }
        });
    for (auto& t : pool) t.join();
    for (size_t d = 0; d < folders; ++d) {
        ::close(dirs[d]);
        ::unlinkat(top, ("d" + std::to_string(d)).c_str(), AT_REMOVEDIR);
    }
    ::close(top);
    ::rmdir(root.c_str());
    return seconds_since(t0);
}

// A chain of `depth` folders, each holding one small file, made through descriptors.
void make_chain(const std::string& root, int depth) {
    fs::create_directories(root);
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0 || ::write(file, "x", 1) != 1) std::exit(1);
        ::close(file);
        ::mkdirat(fd, "d", 0755);
        const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) std::exit(1);
    ::close(fd);
    ::sync();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ops_bench WORK_DIR [FILES] [FOLDERS]\n");
        return 2;
    }
    // "8 threads" means eight, also where the processors allowed are fewer (a run pinned to
    // some cores): the delete waits on the disk much of the time, as the floor's threads do.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
    const std::string work = fs::absolute(argv[1]).string() + "/ops";
    const size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const size_t folders = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string tree = work + "/tree";

    make_tree(tree, files, folders);
    const double rm = timed_run({"/bin/rm", "-rf", tree});
    make_tree(tree, files, folders);
    const double ours8 = delete_with(tree, 8);
    make_tree(tree, files, folders);
    const double ours1 = delete_with(tree, 1);
    std::printf(
        "delete %zu files in %zu folders: rm -rf %.3f s, delete_tree 8 threads %.3f s, "
        "1 thread %.3f s\n",
        files, folders, rm, ours8, ours1);
    std::printf(
        "delete_tree speed-up over rm -rf: 8 threads %.2fx (goal 2x), 1 thread %.2fx (goal 1x)\n",
        rm / ours8, rm / ours1);
    make_tree(tree, files, folders);
    const double floor8 = unlink_floor(tree, files, folders, 8);
    make_tree(tree, files, folders);
    const double floor1 = unlink_floor(tree, files, folders, 1);
    std::printf(
        "unlinkat floor: 8 threads %.3f s, 1 thread %.3f s: delete_tree at %.2fx and %.2fx of "
        "it (goal at most 1.2x)\n",
        floor8, floor1, ours8 / floor8, ours1 / floor1);

    double chain_s[2] = {0, 0};
    const int depths[2] = {1000, 3000};
    for (int i = 0; i < 2; ++i) {
        make_chain(tree, depths[i]);
        chain_s[i] = delete_with(tree, 8);
    }
    std::printf(
        "delete a chain of %d and %d levels: %.3f s, %.3f s: ratio %.1f (linear 3, quadratic "
        "9)\n",
        depths[0], depths[1], chain_s[0], chain_s[1], chain_s[1] / chain_s[0]);

    make_tree(tree, files, folders);
    const qmk::ops::Cancel never{false};
    double find = 1e9, list = 1e9;
    for (int i = 0; i < 3; ++i) {
        find = std::min(find, timed_run({"/usr/bin/find", tree, "-printf", "%s\n"}));
        const auto t0 = Clock::now();
        const auto l = qmk::ops::list_tree(tree, never, [](uint64_t) {});
        list = std::min(list, seconds_since(t0));
        if (l.files.size() != files) std::fprintf(stderr, "list_tree: %zu files\n", l.files.size());
    }
    std::printf("list_tree %.3f s, find -printf %%s %.3f s: ratio %.2f (goal at most 1.5)\n", list,
                find, list / find);
    fs::remove_all(tree);

    // The Recycle Bin: a home Trash of the bench's own.
    qmk::platform::set_env("XDG_DATA_HOME", work + "/xdg");
    const size_t bin_files = 2000;
    auto make_flat = [&](const std::string& dir) {
        fs::create_directories(dir);
        std::vector<std::string> paths;
        for (size_t i = 0; i < bin_files; ++i) {
            paths.push_back(dir + "/r" + std::to_string(i));
            const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ::close(fd);
        }
        return paths;
    };
    const std::vector<std::string> ours_paths = make_flat(work + "/recycle-ours");
    auto t0 = Clock::now();
    const auto rr = qmk::ops::recycle_paths(ours_paths, false);
    const double recycle = seconds_since(t0);
    if (rr.code != 0) std::fprintf(stderr, "recycle_paths: code %d\n", rr.code);
    std::vector<std::string> gio = {"/usr/bin/gio", "trash"};
    for (const auto& p : make_flat(work + "/recycle-gio")) gio.push_back(p);
    const double gio_s = timed_run(gio);
    std::printf(
        "recycle %zu files: recycle_paths %.3f s, gio trash %.3f s: speed-up %.2fx "
        "(goal at least 1.5x)\n",
        bin_files, recycle, gio_s, gio_s / recycle);

    // A list of chosen paths deleted one by one, as the delete command hands them over.
    const std::vector<std::string> chosen = make_flat(work + "/chosen-ours");
    qmk::ops::Cancel stop{false};
    t0 = Clock::now();
    const auto outcomes = qmk::ops::delete_paths(chosen, stop, [](size_t, size_t) { return true; });
    const double chosen_s = seconds_since(t0);
    for (const auto& o : outcomes)
        if (!o.ok) std::fprintf(stderr, "delete_paths: %s\n", o.path.c_str());
    std::vector<std::string> rm_f = {"/bin/rm", "-f"};
    for (const auto& p : make_flat(work + "/chosen-rm")) rm_f.push_back(p);
    const double rm_list = timed_run(rm_f);
    std::printf("delete_paths %zu files: %.3f s, rm -f of the list %.3f s: ratio %.2f\n", bin_files,
                chosen_s, rm_list, chosen_s / rm_list);

    const std::string held = work + "/held";
    std::fclose(std::fopen(held.c_str(), "w"));
    size_t procs = 0;
    for (const auto& e : fs::directory_iterator("/proc"))
        procs += e.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
    // The processor time too: on a busy machine the wall time is mostly waiting for a turn.
    double best = 1e9, best_cpu = 1e9;
    for (int i = 0; i < 5; ++i) {
        t0 = Clock::now();
        const double c0 = thread_cpu_seconds();
        (void)qmk::platform::holders_of(held);
        best_cpu = std::min(best_cpu, thread_cpu_seconds() - c0);
        best = std::min(best, seconds_since(t0));
    }
    std::printf(
        "holders with %zu processes: %.1f ms, %.1f ms of processor time (goal under 50 ms)\n",
        procs, best * 1000, best_cpu * 1000);
    fs::remove_all(work);
    return 0;
}
