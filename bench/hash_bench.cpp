// BLAKE3 speed: our hasher against b3sum on one file held in the page cache.
//
// Usage: hash_bench [file] [MiB]. Without a file, a file of MiB (default 1024) pseudo-random
// bytes is written to the temporary folder and removed at the end. Each figure is printed beside
// b3sum's for the same file in the same run: one thread, then all threads. Every backend the
// processor supports is measured on one thread from memory as well.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/common/blake3.hpp"
#include "platform/fileread.hpp"

using Clock = std::chrono::steady_clock;
namespace b3 = qmk::blake3;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of `reps` runs of `fn`, in seconds.
template <typename F>
double best_of(int reps, F&& fn) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        fn();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

double b3sum_seconds(const std::string& file, const char* threads_arg, int reps) {
    std::string cmd = "b3sum " + std::string(threads_arg) + " '" + file + "' > /dev/null 2>&1";
    if (std::system("command -v b3sum > /dev/null 2>&1") != 0) return -1;
    return best_of(reps, [&] {
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "b3sum failed\n");
    });
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    std::string file;
    bool made = false;
    if (argc > 1) {
        file = argv[1];
    } else {
        file = (std::filesystem::temp_directory_path() / "qmk-hash-bench.bin").string();
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::mt19937_64 rng(42);
        std::vector<uint64_t> buf(1 << 17);
        for (size_t m = 0; m < mib; ++m) {
            for (auto& w : buf) w = rng();
            out.write(reinterpret_cast<const char*>(buf.data()), 1 << 20);
        }
        made = true;
    }
    auto mapped = qmk::platform::MappedFile::map(file);
    if (!mapped) {
        std::fprintf(stderr, "%s\n", mapped.error().message.c_str());
        return 1;
    }
    auto bytes = mapped->bytes();
    const double mb = static_cast<double>(bytes.size()) / (1 << 20);
    // Touch every page once so both sides start from the page cache.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < bytes.size(); i += 4096) sink = sink ^ static_cast<uint8_t>(bytes[i]);
    std::system(("cat '" + file + "' > /dev/null").c_str());
    const int reps = 5;

    std::printf("file %s, %.0f MiB, detected backend %s\n", file.c_str(), mb,
                std::string(b3::backend_name(b3::detected_backend())).c_str());
    // Ours and b3sum alternate, so a busy moment of the machine hits both alike; best of each.
    b3::Digest d1{}, dn{};
    double ours1 = 1e30, theirs1 = -1, oursn = 1e30, theirsn = -1;
    for (int r = 0; r < reps; ++r) {
        ours1 = std::min(ours1, best_of(1, [&] { d1 = b3::hash(bytes.data(), bytes.size()); }));
        double t = b3sum_seconds(file, "--num-threads 1", 1);
        if (t > 0) theirs1 = theirs1 < 0 ? t : std::min(theirs1, t);
        oursn = std::min(oursn,
                         best_of(1, [&] { dn = b3::hash_parallel(bytes.data(), bytes.size()); }));
        t = b3sum_seconds(file, "", 1);
        if (t > 0) theirsn = theirsn < 0 ? t : std::min(theirsn, t);
    }
    auto rate = [&](double s) { return s > 0 ? mb / s : 0.0; };
    std::printf("one thread:  ours %8.0f MB/s   b3sum %8.0f MB/s   (%.0f%%)\n", rate(ours1),
                rate(theirs1), theirs1 > 0 ? 100.0 * theirs1 / ours1 : 0.0);
    std::printf("all threads: ours %8.0f MB/s   b3sum %8.0f MB/s   (%.0f%%)\n", rate(oursn),
                rate(theirsn), theirsn > 0 ? 100.0 * theirsn / oursn : 0.0);
    std::printf("digest %s%s\n", b3::to_hex(d1).c_str(), d1 == dn ? "" : "  (parallel differs!)");

    for (b3::Backend b :
         {b3::Backend::Portable, b3::Backend::Sse41, b3::Backend::Avx2, b3::Backend::Avx512}) {
        if (!b3::backend_supported(b)) continue;
        size_t n =
            std::min<size_t>(bytes.size(), b == b3::Backend::Portable ? 64 << 20 : 256 << 20);
        double s = best_of(reps, [&] {
            b3::Hasher h;
            h.set_backend(b);
            h.update(bytes.data(), n);
            (void)h.finalize();
        });
        std::printf("backend %-8s one thread %8.0f MB/s\n",
                    std::string(b3::backend_name(b)).c_str(),
                    static_cast<double>(n) / (1 << 20) / s);
    }
    if (made) std::filesystem::remove(file);
    return 0;
}
