// Moves one folder to another file system with the folder mover and prints the phases:
//   move_bench [--hook] SOURCE TARGET one move; the source is left as a link to the target
//                                     (each phase timed as the move's progress shows it: the
//                                     walk, copy, check, switch with its holder scan, removal);
//                                     with --hook, a per-file hook that always answers Go, as
//                                     the callers that follow the copy file by file pass one
//   move_bench --hash FILE            single-thread content-check speed over a cached file
// bench/move_bench.sh drives it against cp -a + b3sum of both copies + rm -rf.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/fileops/mover.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
    using namespace qmk;
    if (argc == 3 && std::strcmp(argv[1], "--hash") == 0) {
        auto st = platform::stat_path(argv[2], true);
        if (!st) return 1;
        (void)mover::hash_file(argv[2]);  // bring it into the page cache
        const uint64_t t0 = platform::monotonic_ns();
        auto d = mover::hash_file(argv[2]);
        const double ms = platform::elapsed_ms(t0);
        if (!d) return 1;
        std::printf("content check, one thread, cached: %.2f GB/s (%.0f ms for %.0f MiB)\n",
                    static_cast<double>(st->size) / ms / 1e6, ms,
                    static_cast<double>(st->size) / 1048576.0);
        return 0;
    }
    const bool hooked = argc == 4 && std::strcmp(argv[1], "--hook") == 0;
    if (argc != 3 && !hooked) {
        std::fprintf(stderr, "usage: move_bench [--hook] SOURCE TARGET | move_bench --hash FILE\n");
        return 2;
    }
    const char* source = argv[argc - 2];
    const char* target = argv[argc - 1];
    std::function<mover::Hook(uint64_t)> hook;
    if (hooked) hook = [](uint64_t) { return mover::Hook::Go; };
    mover::Progress p;
    const uint64_t t0 = platform::monotonic_ns();
    // When each phase began, as a watcher sees the progress move on (phase 0 is the walk).
    std::array<uint64_t, 6> began{t0, 0, 0, 0, 0, 0};
    // Told the move is over at once, not at its next look: the time the benchmark measures
    // ends with the process.
    std::mutex lock;
    std::condition_variable wake;
    bool over = false;
    std::thread watcher([&] {
        size_t seen = 0;
        std::unique_lock hold(lock);
        while (!over) {
            const size_t now = p.phase.load();
            for (size_t k = seen + 1; k <= now && k < began.size(); ++k)
                began[k] = platform::monotonic_ns();
            seen = now > seen ? now : seen;
            // Seldom enough to take no measurable time from the move on a machine of two
            // processors, often enough to time phases of tens of milliseconds.
            wake.wait_for(hold, std::chrono::milliseconds(2));
        }
    });
    auto r = mover::move_out(source, target, p, hook);
    const double total = platform::elapsed_ms(t0);
    {
        std::lock_guard hold(lock);
        over = true;
    }
    wake.notify_one();
    watcher.join();
    if (!r) {
        std::printf("move failed: %s\n", r.error().message.c_str());
        return 1;
    }
    std::printf("ours: %llu files, copy %.0f ms, check %.0f ms, flush %.0f ms, total %.0f ms\n",
                static_cast<unsigned long long>(r->files), r->copy_ms, r->verify_ms, r->flush_ms,
                total);
    static const char* const names[] = {"walk", "copy", "check", "switch", "removal"};
    std::printf("phases:");
    for (size_t k = 0; k + 1 < began.size(); ++k) {
        const uint64_t end = began[k + 1] != 0 ? began[k + 1] : t0 + uint64_t(total * 1e6);
        if (began[k] != 0 && end >= began[k])
            std::printf(" %s %.0f ms", names[k], static_cast<double>(end - began[k]) / 1e6);
    }
    std::printf("\n");
    return 0;
}
