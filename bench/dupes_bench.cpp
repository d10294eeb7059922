// Duplicate search speed and exactness against jdupes and rdfind.
//
// Usage: dupes_bench [files] [folder]. Builds (or reuses) a tree of `files` files (default
// 20,000) of which 30% are copies: mostly small files, some of hundreds of KiB, a few of MiB,
// plus files of equal size that differ only in the middle. The tree is read once so every tool
// starts from a warm disk. Then, each beside the others in one run:
//   - ours with an empty cache and with the cache the first run saved (walk, cache load,
//     candidates and digests all timed),
//   - jdupes -r and rdfind (dry run),
// and every tool's groups against the groups of a full comparison (SHA-256 of every file by
// sha256sum, then whole-content identity).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/duplicates/dupes.hpp"
#include "core/walk/scan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using GroupSet = std::set<std::set<std::string>>;

namespace {

double since_ms(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

size_t pick_size(std::mt19937_64& rng) {
    uint64_t r = rng() % 1000;
    if (r < 850) return 1 + rng() % (32 << 10);
    if (r < 980) return (32 << 10) + rng() % (480 << 10);
    return (1 << 20) + rng() % (2 << 20);
}

void build_tree(const fs::path& root, size_t files) {
    std::mt19937_64 rng(2026);
    const size_t copies = files * 3 / 10;
    const size_t near = files / 50;  // equal size, different middle
    const size_t unique = files - copies - near;
    std::vector<fs::path> made;
    auto path_for = [&](size_t i) {
        return root / ("d" + std::to_string(i % 97)) / ("s" + std::to_string(i % 13)) /
               ("f" + std::to_string(i) + ".bin");
    };
    size_t i = 0;
    std::string buf;
    for (; i < unique; ++i) {
        buf.resize(pick_size(rng));
        for (auto& c : buf) c = static_cast<char>(rng());
        write_file(path_for(i), buf);
        made.push_back(path_for(i));
    }
    for (size_t k = 0; k < near; ++k, ++i) {
        const fs::path& src = made[rng() % made.size()];
        std::ifstream in(src, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        content[content.size() / 2] ^= 0x5A;
        write_file(path_for(i), content);
    }
    for (size_t k = 0; k < copies; ++k, ++i) {
        const fs::path& src = made[rng() % made.size()];
        fs::create_directories(path_for(i).parent_path());
        fs::copy_file(src, path_for(i), fs::copy_options::overwrite_existing);
    }
    // Older than any search, so every digest may be cached.
    std::system(("find '" + root.string() + "' -type f -exec touch -d 2020-01-01 {} +").c_str());
}

GroupSet oracle(const fs::path& root) {
    std::string out = run_capture("find '" + root.string() +
                                  "' -type f -size +0 -print0 | xargs -0 -P 4 -n 500 sha256sum");
    std::map<std::string, std::set<std::string>> by_digest;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 67) continue;
        by_digest[line.substr(0, 64)].insert(line.substr(66));
    }
    GroupSet g;
    for (auto& [d, paths] : by_digest)
        if (paths.size() > 1) g.insert(paths);
    return g;
}

GroupSet parse_blank_separated(const std::string& out) {
    GroupSet g;
    std::set<std::string> cur;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (cur.size() > 1) g.insert(cur);
            cur.clear();
        } else {
            cur.insert(line);
        }
    }
    if (cur.size() > 1) g.insert(cur);
    return g;
}

GroupSet parse_rdfind(const fs::path& results) {
    // Lines: duptype id depth size device inode priority name; a first occurrence starts a group.
    GroupSet g;
    std::set<std::string> cur;
    std::ifstream in(results);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string type, id, depth, size, dev, ino, prio;
        ls >> type >> id >> depth >> size >> dev >> ino >> prio;
        std::string name;
        std::getline(ls, name);
        if (!name.empty() && name[0] == ' ') name.erase(0, 1);
        if (type == "DUPTYPE_FIRST_OCCURRENCE") {
            if (cur.size() > 1) g.insert(cur);
            cur.clear();
        }
        cur.insert(name);
    }
    if (cur.size() > 1) g.insert(cur);
    return g;
}

struct Ours {
    double ms = 0;
    uint64_t read = 0, hits = 0;
    GroupSet groups;
};

Ours run_ours(const fs::path& root, const std::string& cache_file) {
    Ours o;
    auto t0 = Clock::now();
    auto scanned = qmk::scan::scan(root.string());
    if (!scanned) {
        std::fprintf(stderr, "scan failed: %s\n", scanned.error().message.c_str());
        std::exit(1);
    }
    auto tree = scanned->state->tree.lock();
    qmk::dupes::HashCache cache = qmk::dupes::HashCache::load(cache_file);
    qmk::dupes::Progress progress;
    auto groups = qmk::dupes::find(qmk::dupes::candidates(*tree, 0, 0, {}), cache, progress);
    o.ms = since_ms(t0);
    (void)cache.save(cache_file);
    o.read = progress.read_bytes;
    o.hits = progress.cache_hits;
    for (const auto& g : groups) {
        std::set<std::string> paths;
        for (uint32_t id : g.ids) paths.insert(tree->path(id));
        o.groups.insert(paths);
    }
    return o;
}

const char* verdict(const GroupSet& got, const GroupSet& want) {
    return got == want ? "exact" : "DIFFERS";
}

}  // namespace

int main(int argc, char** argv) {
    const size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
    const fs::path root =
        argc > 2 ? fs::path(argv[2])
                 : fs::temp_directory_path() / ("qmk-dupes-bench-" + std::to_string(files));
    if (!fs::exists(root / ".complete")) {
        fs::remove_all(root);
        std::printf("building %zu files in %s ...\n", files, root.c_str());
        build_tree(root, files);
        std::ofstream(root / ".complete") << "";
        std::system(("touch -d 2020-01-01 '" + (root / ".complete").string() + "'").c_str());
    }
    // A warm disk for every tool.
    std::system(("find '" + root.string() + "' -type f -exec cat {} + > /dev/null").c_str());
    const GroupSet want = oracle(root);
    size_t want_files = 0;
    for (const auto& g : want) want_files += g.size();
    std::printf("tree: %zu files, full comparison: %zu groups, %zu files in groups\n", files,
                want.size(), want_files);

    // Ours (empty cache, then full cache) and jdupes alternate, best of three each, so that a
    // busy moment of the machine hits every tool alike. CPU seconds are reported beside.
    const std::string cache_file =
        (fs::temp_directory_path() / "qmk-dupes-bench-cache.bin").string();
    Ours cold, warm;
    cold.ms = warm.ms = 1e30;
    double cold_cpu = 0, warm_cpu = 0, jd_ms = -1, jd_cpu = 0;
    GroupSet jd, rd;
    for (int rep = 0; rep < 3; ++rep) {
        fs::remove(cache_file);
        std::clock_t c0 = std::clock();
        Ours c = run_ours(root, cache_file);
        double c_cpu = static_cast<double>(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC;
        if (c.ms < cold.ms) cold = std::move(c), cold_cpu = c_cpu;
        c0 = std::clock();
        Ours w = run_ours(root, cache_file);
        double w_cpu = static_cast<double>(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC;
        if (w.ms < warm.ms) warm = std::move(w), warm_cpu = w_cpu;
        if (have("jdupes")) {
            auto t0 = Clock::now();
            std::string out = run_capture("bash -c \"TIMEFORMAT='%3U %3S' ; time jdupes -r -q '" +
                                          root.string() + "'\" 2>&1");
            double ms = since_ms(t0);
            // The last line is bash's user and system seconds.
            size_t cut = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
            std::string times = cut == std::string::npos ? out : out.substr(cut + 1);
            double user = 0, sys = 0;
            std::sscanf(times.c_str(), "%lf %lf", &user, &sys);
            if (jd_ms < 0 || ms < jd_ms) {
                jd_ms = ms;
                jd_cpu = (user + sys) * 1000.0;
                jd = parse_blank_separated(cut == std::string::npos ? "" : out.substr(0, cut));
            }
        }
    }
    fs::remove(cache_file);

    double rd_ms = -1;
    if (have("rdfind")) {
        const fs::path res = fs::temp_directory_path() / "qmk-dupes-bench-rdfind.txt";
        auto t0 = Clock::now();
        std::system(("rdfind -dryrun true -outputname '" + res.string() + "' '" + root.string() +
                     "' > /dev/null 2>&1")
                        .c_str());
        rd_ms = since_ms(t0);
        rd = parse_rdfind(res);
        fs::remove(res);
    }

    std::printf("ours, empty cache:  %8.0f ms  (cpu %6.0f ms)  read %7.1f MB  groups %zu (%s)\n",
                cold.ms, cold_cpu, cold.read / 1048576.0, cold.groups.size(),
                verdict(cold.groups, want));
    std::printf(
        "ours, full cache:   %8.0f ms  (cpu %6.0f ms)  read %7.1f MB  cache hits %llu  groups %zu "
        "(%s)\n",
        warm.ms, warm_cpu, warm.read / 1048576.0, static_cast<unsigned long long>(warm.hits),
        warm.groups.size(), verdict(warm.groups, want));
    if (jd_ms >= 0)
        std::printf(
            "jdupes -r:          %8.0f ms  (cpu %6.0f ms)  groups %zu (%s)   ours/jdupes: empty "
            "%.2f, full %.2f\n",
            jd_ms, jd_cpu, jd.size(), verdict(jd, want), cold.ms / jd_ms, warm.ms / jd_ms);
    if (rd_ms >= 0)
        std::printf("rdfind:             %8.0f ms  groups %zu (%s)\n", rd_ms, rd.size(),
                    verdict(rd, want));
    return 0;
}
