// Similar-picture speed: hashing cold with one thread and with every thread, hashing warm (the
// cache answers, nothing is decoded), and grouping many hashed pictures.
//
// Usage: simimages_bench [folder] [pictures] [grouped]. Builds (or reuses) `pictures` JPEG and
// PNG files of 320 × 240 (default 10,000) in the folder, each its own smooth picture, and reads
// them once so every run starts from a warm disk. Then prints, side by side:
//   - a cold run (empty cache) on one thread and on every thread, and their ratio,
//   - a warm run: cache file loaded, every picture answered, cache saved,
//   - the grouping of `grouped` hashed pictures (default 50,000, families of near copies, some
//     long pictures) through the piece tables and by testing every pair, which must agree.
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/duplicates/simimages.hpp"
#include "core/walk/scan.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qmk;

namespace {

double since_ms(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                           static_cast<size_t>(size));
}

// A smooth picture of its own: a few waves of random direction and phase per channel.
std::string make_picture(uint64_t seed, bool png) {
    constexpr int W = 320, H = 240;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    float fx[3], fy[3], ph[3];
    for (int c = 0; c < 3; ++c) {
        fx[c] = 0.005f + 0.05f * u(rng);
        fy[c] = 0.005f + 0.05f * u(rng);
        ph[c] = 6.28f * u(rng);
    }
    std::vector<uint8_t> px(size_t{W} * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                px[(size_t{static_cast<size_t>(y)} * W + x) * 3 + c] =
                    static_cast<uint8_t>(127.5f + 127.0f * std::sin(fx[c] * x + fy[c] * y + ph[c]));
    std::string out;
    if (png)
        stbi_write_png_to_func(append, &out, W, H, 3, px.data(), W * 3);
    else
        stbi_write_jpg_to_func(append, &out, W, H, 3, px.data(), 85);
    return out;
}

void build(const fs::path& root, size_t n) {
    std::printf("building %zu pictures in %s ...\n", n, root.c_str());
    fs::create_directories(root);
    tbb::parallel_for(size_t{0}, n, [&](size_t i) {
        const bool png = i % 5 == 0;
        const fs::path dir = root / ("d" + std::to_string(i / 500));
        std::error_code ec;
        fs::create_directories(dir, ec);
        const std::string bytes = make_picture(i + 1, png);
        std::ofstream(dir / ("p" + std::to_string(i) + (png ? ".png" : ".jpg")), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    });
    std::ofstream(root / "complete") << n << "\n";
}

struct RunResult {
    double ms = 0;
    size_t images = 0;
    uint64_t read = 0, hits = 0;
};

RunResult hash_run(const std::vector<dupes::Candidate>& cands, simimages::Cache& cache,
                   int threads) {
    simimages::Progress p;
    RunResult r;
    tbb::task_arena arena(threads);
    const auto t0 = Clock::now();
    arena.execute([&] { r.images = simimages::hash_all(cands, cache, p).size(); });
    r.ms = since_ms(t0);
    r.read = p.read_bytes;
    r.hits = p.cache_hits;
    return r;
}

std::vector<simimages::Image> synthetic(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto near = [&](uint64_t w, int flips) {
        for (int i = 0; i < flips; ++i) w ^= uint64_t{1} << (rng() % 64);
        return w;
    };
    std::vector<simimages::Image> items;
    while (items.size() < n) {
        const simimages::HashPair base{rng(), rng()};
        simimages::Strips strips;
        for (auto& s : strips) s = {rng(), rng()};
        const size_t members = 1 + rng() % 4;
        for (size_t m = 0; m < members && items.size() < n; ++m) {
            simimages::Image im;
            const bool longish = rng() % 20 == 0;
            im.width = longish ? 1200 + static_cast<uint32_t>(rng() % 40) : 4000;
            im.height = longish ? 300 : 3000;
            im.size = 1'000'000 + rng() % 1'000'000;
            im.hash = {near(base.h, static_cast<int>(rng() % 3)),
                       near(base.v, static_cast<int>(rng() % 3))};
            if (longish) {
                simimages::Strips s = strips;
                for (auto& p : s) p = {near(p.h, static_cast<int>(rng() % 2)), p.v};
                im.segs = s;
            }
            items.push_back(std::move(im));
        }
    }
    std::shuffle(items.begin(), items.end(), rng);
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? argv[1] : fs::temp_directory_path() / "ferrovane-sim-pictures";
    const size_t pictures = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
    const size_t grouped = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50'000;
    const int threads = static_cast<int>(tbb::info::default_concurrency());

    {
        std::ifstream done(root / "complete");
        size_t had = 0;
        if (!(done >> had) || had != pictures) {
            std::error_code ec;
            fs::remove_all(root, ec);
            build(root, pictures);
        }
    }
    auto scanned = scan::scan(root.string());
    if (!scanned) {
        std::fprintf(stderr, "scan failed: %s\n", scanned.error().message.c_str());
        return 1;
    }
    auto tree = scanned->state->tree.lock();
    const auto cands = simimages::candidates(*tree, 0, {}, 0, {"png", "jpg"});
    uint64_t bytes = 0;
    for (const auto& c : cands) {
        bytes += c.size;
        std::ifstream(c.native, std::ios::binary)
            .ignore(std::numeric_limits<std::streamsize>::max());
    }
    std::printf("pictures: %zu (%.1f MB), %d threads\n", cands.size(), bytes / 1e6, threads);

    // Cold: nothing cached. Entries are kept only for files older than the run, as these are.
    simimages::Cache one_cache, all_cache;
    const RunResult one = hash_run(cands, one_cache, 1);
    const RunResult all = hash_run(cands, all_cache, threads);
    std::printf("cold, 1 thread:     %8.0f ms  %zu pictures\n", one.ms, one.images);
    std::printf("cold, %2d threads:   %8.0f ms  %zu pictures\n", threads, all.ms, all.images);
    std::printf("cold %d threads / 1 thread: %.2fx faster\n", threads, one.ms / all.ms);

    // Warm: the cache file of the cold run answers every picture.
    const std::string file = (root / "image-hash-cache.json").string();
    if (!all_cache.save(file)) std::fprintf(stderr, "cache not saved\n");
    const auto t0 = Clock::now();
    simimages::Cache loaded = simimages::Cache::load(file);
    const double load_ms = since_ms(t0);
    const RunResult warm = hash_run(cands, loaded, threads);
    const auto t1 = Clock::now();
    if (!loaded.save(file)) std::fprintf(stderr, "cache not saved\n");
    const double save_ms = since_ms(t1);
    std::printf(
        "warm: load %.0f ms + hash %.0f ms + save %.0f ms = %.0f ms  (%llu cache hits, %llu "
        "bytes decoded)\n",
        load_ms, warm.ms, save_ms, load_ms + warm.ms + save_ms,
        static_cast<unsigned long long>(warm.hits), static_cast<unsigned long long>(warm.read));
    std::printf("warm / cold %d threads: %.3f\n", threads, (load_ms + warm.ms + save_ms) / all.ms);

    // Grouping.
    const auto items = synthetic(grouped, 99);
    const auto g0 = Clock::now();
    const auto groups = simimages::group(items, 4, {});
    const double indexed_ms = since_ms(g0);
    std::vector<uint32_t> order(items.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const uint64_t pa = uint64_t{items[a].width} * items[a].height;
        const uint64_t pb = uint64_t{items[b].width} * items[b].height;
        return pa != pb ? pa > pb : items[a].size > items[b].size;
    });
    const auto g1 = Clock::now();
    const auto every = simimages::cluster(items.size(), [&](uint32_t a, uint32_t b) {
        return simimages::similar(items[order[a]], items[order[b]], 4);
    });
    const double brute_ms = since_ms(g1);
    // Both as item indices, leader first, in one order.
    auto sorted = groups;
    std::vector<std::vector<uint32_t>> by_every;
    for (const auto& g : every) {
        std::vector<uint32_t> items_of;
        for (uint32_t pos : g) items_of.push_back(order[pos]);
        by_every.push_back(std::move(items_of));
    }
    std::sort(sorted.begin(), sorted.end());
    std::sort(by_every.begin(), by_every.end());
    const bool equal = sorted == by_every;
    std::printf(
        "grouping %zu pictures: tables %.0f ms, every pair %.0f ms (%.0fx), %zu groups (%s)\n",
        items.size(), indexed_ms, brute_ms, brute_ms / indexed_ms, groups.size(),
        equal ? "same groups" : "GROUPS DIFFER");
    return equal ? 0 : 1;
}
