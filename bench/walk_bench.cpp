// Folder walk benchmark.
//
//   walk_bench gen DIR [FILES] [FOLDERS]   builds a test tree (default one
//       million files in about 50,000 folders) with hard links, symbolic links
//       to files, folders and nowhere, names that are not UTF-8, names with a
//       newline and long names; most files are empty or sparse so the tree
//       needs little disk space.
//   walk_bench gen-even DIR [FOLDERS] [FILES]   builds an even tree: FOLDERS
//       leaf folders (default 15,000) a{d%50}/b{d%700}/c{d}, FILES files in each
//       (default 20) of 0, 100, 5,000 or 70,000 written bytes, and one file at
//       the top (300,001 files in 15,750 folders by default).
//   walk_bench walk DIR [THREADS]          walks DIR once and prints totals,
//       time, CPU time and peak memory (one line of "key=value").
//   walk_bench floor DIR [THREADS]         the kernel's floor for the same walk:
//       the same system calls (openat relative to the parent, getdents64, one
//       statx per entry) on the same pool, keeping nothing but counts.
//
// bench/walk_bench.sh times `ferrovane-cli scan` against `floor`, du and gdu with hyperfine.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/workpool.hpp"
#include "core/walk/scan.hpp"
#include "core/walk/sys.hpp"

namespace {

// A small fixed generator so every run builds the same tree.
struct Rng {
    // Xorshift state; a zero state would stay zero forever.
    uint64_t s;
    // One xorshift64 step with shifts 13, 7 and 17, updating s in place and returning it.
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Cases 0 to 4 each take about 1 draw in 200, giving the odd names; the rest are "f<i>" with one
// of eight extensions, one of them empty. The index suffix keeps names distinct within a leaf.
std::string file_name(uint64_t i, Rng& r) {
    switch (r.next() % 200) {
        case 0:
            return "bad\xff\xfe" + std::to_string(i);
        case 1:
            return "line\nbreak" + std::to_string(i);
        case 2:
            return std::string(200, 'L') + std::to_string(i);
        case 3:
            return "名前-" + std::to_string(i) + ".txt";
        case 4:
            return ".hidden" + std::to_string(i);
        default:
            break;
    }
    static const char* exts[] = {".txt", ".jpg", ".mp4", ".rs", ".o", ".log", "", ".json"};
    return "f" + std::to_string(i) + exts[r.next() % 8];
}

// Eight threads claim leaf folders from a shared counter, create the three-level path and fill
// each leaf with per_leaf entries; returns 0, or 1 if a counted failure happened.
int gen(const std::string& root, uint64_t files, uint64_t folders) {
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(root.c_str());
        return 1;
    }
    // Three levels: L1 x L2 x L3 = leaf folders, files spread over the leaves.
    const uint64_t l1 = 20;
    const uint64_t l2 = 50;
    // l3 makes l1*l2*l3 close to folders: 50,000 / 1,000 = 50 gives 50,000 leaves; below 1,000
    // folders there are still 1,000 leaves.
    const uint64_t l3 = folders > l1 * l2 ? folders / (l1 * l2) : 1;
    const uint64_t leaves = l1 * l2 * l3;
    // 1,000,000 / 50,000 = 20 entries per leaf; when files is below leaves the division is 0 and
    // one entry per leaf is used.
    const uint64_t per_leaf = files / leaves ? files / leaves : 1;
    // Each fetch_add hands out one leaf index, so no leaf is filled twice whatever the thread
    // count.
    std::atomic<uint64_t> next_leaf{0};
    std::atomic<int> failed{0};
    auto worker = [&](unsigned tid) {
        // The state is mixed with each claimed leaf index before that leaf's names and kinds are
        // drawn.
        Rng rng{0x9E3779B97F4A7C15ull ^ (tid + 1)};
        for (uint64_t leaf; (leaf = next_leaf.fetch_add(1)) < leaves;) {
            rng.s ^= leaf * 0x2545F4914F6CDD1Dull + 1;
            // Splits leaf in mixed radix l1, l2, l3: with l2 = l3 = 50, leaf 2551 gives a =
            // 2551/2500 = 1, b = 51 % 50 = 1, c = 2551 % 50 = 1.
            const uint64_t a = leaf / (l2 * l3), b = (leaf / l3) % l2, c = leaf % l3;
            std::string d1 = root + "/top" + std::to_string(a);
            std::string d2 = d1 + "/mid" + std::to_string(b);
            std::string d3 = d2 + "/leaf" + std::to_string(c);
            ::mkdir(d1.c_str(), 0755);
            ::mkdir(d2.c_str(), 0755);
            // Top and mid folders are shared by many leaves, so their mkdir result is ignored;
            // only the leaf's failure counts, and EEXIST is accepted so gen can run over an
            // existing tree.
            if (::mkdir(d3.c_str(), 0755) != 0 && errno != EEXIST) {
                failed = 1;
                return;
            }
            std::string first_file;
            for (uint64_t k = 0; k < per_leaf; ++k) {
                const uint64_t idx = leaf * per_leaf + k;
                const std::string p = d3 + "/" + file_name(idx, rng);
                const uint64_t kind = rng.next() % 1000;
                // kind out of 1000: below 10 a hard link to the leaf's first regular file, 10 to
                // 12 a link to "../leaf0" in the same mid folder, 13 to 15 a link to that first
                // file, 16 and 17 a dangling link, the rest regular files. Before a first file
                // exists, kinds 0 to 9 fall through to the folder link.
                if (kind < 10 && !first_file.empty()) {
                    ::link(first_file.c_str(), p.c_str());
                    continue;
                }
                if (kind < 13) {
                    ::symlink("../leaf0", p.c_str());
                    continue;
                }
                if (kind < 16) {
                    ::symlink(first_file.empty() ? "nowhere" : first_file.c_str(), p.c_str());
                    continue;
                }
                if (kind < 18) {
                    ::symlink("does/not/exist", p.c_str());
                    continue;
                }
                int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                // A file that cannot be opened is skipped without counting as a failure.
                if (fd < 0) continue;
                // Kinds 18 to 119 get 1 to 4096 written bytes, 120 to 499 only an apparent size
                // below 64 MiB, and 500 and above stay empty.
                if (kind < 120) {
                    // Written bytes: real allocation.
                    char buf[4096];
                    const size_t n = 1 + rng.next() % sizeof buf;
                    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + i % 26);
                    if (::write(fd, buf, n) < 0) failed = 1;
                } else if (kind < 500) {
                    // Apparent size only.
                    if (::ftruncate(fd, static_cast<off_t>(rng.next() % (64u << 20))) != 0)
                        failed = 1;
                }
                ::close(fd);
                // The leaf's first regular file becomes the target of later hard links and file
                // links.
                if (first_file.empty()) first_file = p;
            }
        }
    };
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < 8; ++t) ts.emplace_back(worker, t);
    for (auto& t : ts) t.join();
    std::printf("generated %llu leaf folders with %llu entries each under %s\n",
                static_cast<unsigned long long>(leaves), static_cast<unsigned long long>(per_leaf),
                root.c_str());
    // failed is only ever set to 1, so any write, truncate or leaf mkdir failure gives exit code
    // 1.
    return failed.load();
}

// Each folder's rng is seeded from d alone, so its names and sizes do not depend on which thread
// took it. d = 1234 gives a34/b534/c1234; since 50 divides 700, each b folder sits under one a
// folder.
int gen_even(const std::string& root, uint64_t folders, uint64_t per_folder) {
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(root.c_str());
        return 1;
    }
    static const char* exts[] = {".txt", ".jpg", ".mp4", ".rs", ".o", ".log", "", ".json"};
    static const size_t sizes[] = {0, 100, 5000, 70000};
    // One 70,000-byte buffer serves every write; the largest entry of sizes is 70,000, so put
    // writes a prefix of it.
    const std::string content(70000, 'x');
    std::atomic<uint64_t> next{0};
    std::atomic<int> failed{0};
    // A failed open or a short write counts as failure; n = 0 only creates or truncates an empty
    // file.
    auto put = [&](const std::string& p, size_t n) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || (n && ::write(fd, content.data(), n) != static_cast<ssize_t>(n))) failed = 1;
        if (fd >= 0) ::close(fd);
    };
    auto worker = [&] {
        for (uint64_t d; (d = next.fetch_add(1)) < folders;) {
            Rng rng{0x2545F4914F6CDD1Dull * (d + 1)};
            const std::string a = root + "/a" + std::to_string(d % 50);
            const std::string b = a + "/b" + std::to_string(d % 700);
            const std::string c = b + "/c" + std::to_string(d);
            ::mkdir(a.c_str(), 0755);
            ::mkdir(b.c_str(), 0755);
            if (::mkdir(c.c_str(), 0755) != 0 && errno != EEXIST) {
                failed = 1;
                return;
            }
            for (uint64_t k = 0; k < per_folder; ++k)
                put(c + "/f" + std::to_string(k) + exts[rng.next() % 8], sizes[rng.next() % 4]);
        }
    };
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < 8; ++t) ts.emplace_back(worker);
    for (auto& t : ts) t.join();
    // Written after the joins, as the one file at the top.
    put(root + "/top.txt", 100);
    std::printf("generated %llu folders of %llu files each under %s\n",
                static_cast<unsigned long long>(folders),
                static_cast<unsigned long long>(per_folder), root.c_str());
    return failed.load();
}

// User and system CPU seconds of the whole process; two samples taken around a call give the CPU
// it used.
struct Cpu {
    double user = 0, sys = 0;
};

Cpu cpu_now() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    // Seconds plus microseconds divided by 1e6.
    return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
            static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

// The floor: one job per folder, the folder opened relative to its parent's descriptor
// (kept while its subfolders wait), listed with getdents64 into a per-thread buffer, one
// statx per entry, subfolders pushed; nothing is kept but counts.
struct FloorDir {
    int fd = -1;
    // The descriptor closes when the last shared_ptr to this folder goes, that is once every child
    // job holding it has opened its own folder.
    ~FloorDir() {
        if (fd >= 0) ::close(fd);
    }
};

struct FloorJob {
    // Keeps the parent's descriptor open until this job opens name relative to it.
    std::shared_ptr<FloorDir> parent;
    std::string name;
};

int floor_walk(const std::string& root, size_t threads) {
    // Zero threads means one per hardware thread.
    if (threads == 0) threads = std::thread::hardware_concurrency();
    std::atomic<uint64_t> entries{0}, folders{0};
    std::vector<std::unique_ptr<char[]>> bufs;
    // One 128 KiB getdents64 buffer per worker, picked by the worker index w, so workers never
    // share a buffer.
    for (size_t i = 0; i < threads; ++i) bufs.emplace_back(new char[131072]);
    using Pool = qmk::workpool::Pool<FloorJob>;
    // run must push subfolders into a pool that is built after it, so it reaches the pool through
    // this pointer, set before start.
    Pool* pool_ptr = nullptr;
    auto run = [&](FloorJob&& j, unsigned w) {
        // The root job has no parent and opens relative to the current directory, so a relative
        // root works.
        const int at = j.parent ? j.parent->fd : AT_FDCWD;
        auto self = std::make_shared<FloorDir>();
        // O_NOFOLLOW makes the open fail where a link stands in for a folder.
        self->fd = ::openat(at, j.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Dropping the parent reference right after the open lets the parent's descriptor close as
        // soon as its last waiting child has opened.
        j.parent.reset();
        // A folder that cannot be opened is neither counted nor listed.
        if (self->fd < 0) return;
        struct statx me;
        ::statx(self->fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &me);
        folders.fetch_add(1, std::memory_order_relaxed);
        char* buf = bufs[w].get();
        uint64_t n_entries = 0;
        for (;;) {
            const ssize_t n = ::getdents64(self->fd, buf, 131072);
            // Zero is the end of the listing and negative an error; both stop it.
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
                // The offset moves on before any filtering, so skipped "." and ".." entries still
                // advance.
                off += d->d_reclen;
                const char* nm = d->d_name;
                if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
                struct statx sx;
                // One statx per entry, relative to the folder's descriptor, following no link and
                // triggering no automount; entries whose statx fails are not counted.
                if (::statx(
                        self->fd, nm, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                        STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_INO, &sx) != 0)
                    continue;
                ++n_entries;
                // Only real folders on the parent's device are pushed, so the walk stays on one
                // file system; each child job shares self.
                if ((sx.stx_mode & S_IFMT) == S_IFDIR && sx.stx_dev_major == me.stx_dev_major &&
                    sx.stx_dev_minor == me.stx_dev_minor)
                    pool_ptr->push(w, FloorJob{self, nm});
            }
        }
        // Added once per folder, keeping the shared atomic off the per-entry path.
        entries.fetch_add(n_entries, std::memory_order_relaxed);
    };
    const auto t0 = std::chrono::steady_clock::now();
    const Cpu c0 = cpu_now();
    {
        Pool pool(run, qmk::workpool::Options{"floor", false});
        pool_ptr = &pool;
        if (!pool.start(threads)) {
            std::fprintf(stderr, "floor: the pool did not start\n");
            return 1;
        }
        // The block ends the pool's lifetime before the second CPU and clock samples are taken.
        pool.push(0, FloorJob{nullptr, root});
        pool.wait();
    }
    const Cpu c1 = cpu_now();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("entries=%llu folders=%llu threads=%zu elapsed_ms=%.1f user_s=%.3f sys_s=%.3f\n",
                static_cast<unsigned long long>(entries.load()),
                static_cast<unsigned long long>(folders.load()), threads, ms, c1.user - c0.user,
                c1.sys - c0.sys);
    return 0;
}

// Runs the library scan; CPU is sampled around the call, while elapsed time, counts and index size
// come from the scan's own stats and peak memory from sys::memory().
int walk(const std::string& root, size_t threads) {
    qmk::scan::ScanOptions o;
    o.threads = threads;
    const Cpu c0 = cpu_now();
    auto r = qmk::scan::scan(root, o);
    const Cpu c1 = cpu_now();
    if (!r) {
        std::fprintf(stderr, "walk failed: %s\n", r.error().message.c_str());
        return 1;
    }
    const auto& s = r->stats;
    const auto m = qmk::sys::memory();
    std::printf(
        "files=%llu dirs=%llu bytes=%llu alloc=%llu errors=%llu nodes=%zu threads=%zu "
        "elapsed_ms=%.1f user_s=%.3f sys_s=%.3f peak_rss_mib=%.1f index_mib=%.1f\n",
        static_cast<unsigned long long>(s.files), static_cast<unsigned long long>(s.dirs),
        static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.alloc),
        static_cast<unsigned long long>(s.errors), s.nodes, s.threads, s.elapsed_ms,
        c1.user - c0.user, c1.sys - c0.sys, static_cast<double>(m.peak_working_set) / (1 << 20),
        static_cast<double>(s.index_bytes) / (1 << 20));
    return 0;
}

}  // namespace

// Each mode needs a mode word and DIR; optional numbers go through strtoull, so text that is not a
// number becomes 0. gen takes FILES then FOLDERS, gen-even FOLDERS then FILES.
int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "gen") {
        const uint64_t files = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
        const uint64_t folders = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 50000;
        return gen(argv[2], files, folders);
    }
    if (argc >= 3 && std::string(argv[1]) == "gen-even") {
        const uint64_t folders = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 15000;
        const uint64_t files = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20;
        return gen_even(argv[2], folders, files);
    }
    if (argc >= 3 && std::string(argv[1]) == "walk")
        return walk(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0);
    if (argc >= 3 && std::string(argv[1]) == "floor")
        return floor_walk(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0);
    std::fprintf(stderr,
                 "usage: walk_bench gen DIR [FILES] [FOLDERS] | gen-even DIR [FOLDERS] [FILES] | "
                 "walk DIR [THREADS] | "
                 "floor DIR [THREADS]\n");
    // An unknown mode or too few arguments prints the usage and exits with 2.
    return 2;
}
