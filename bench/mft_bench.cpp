// Master File Table scan on a one-million-record NTFS image.
//
//   mft_bench [--dir DIR] [--threads 1,2,4,8] [--folders 1000] [--files 1000] [--keep]
//             [--reuse]   (keep the image and use it again when it is there)
//
// Builds a sparse NTFS image in DIR (default: the temporary folder; it must
// allow O_DIRECT, so not tmpfs) with mkntfs and libntfs-3g (no FUSE):
// folders × files empty files. Then times, in the same run:
//   - `dd iflag=direct` of the table's extents (the floor: reading its bytes),
//   - the scan that `scan-mft` runs (`mft::scan_path_with`) for each thread
//     count, with records parsed per second per core (records ÷ summed parse time),
//     and its time over dd's (goal: at most 0.6 at the best and at the default count).
// Needs root for nothing; needs mkntfs and dd on the PATH.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ntfs/mft.hpp"
#include "platform/env.hpp"

extern "C" {
#define HAVE_TIME_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_STDARG_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_GETTIMEOFDAY 1
// The library's headers need this order.
// clang-format off
#include <stdarg.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/unistr.h>
// clang-format on
}
// The library's headers define these as macros.
#undef min
#undef max

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<uint64_t> parse_list(const std::string& s) {
    std::vector<uint64_t> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find(',', p);
        if (e == std::string::npos) e = s.size();
        out.push_back(std::stoull(s.substr(p, e - p)));
        p = e + 1;
    }
    return out;
}

ntfs_inode* create(ntfs_inode* dir, const std::string& name, bool folder) {
    ntfschar* u = nullptr;
    const int len = ntfs_mbstoucs(name.c_str(), &u);
    if (len <= 0) return nullptr;
    ntfs_inode* ni = ntfs_create(dir, 0, u, static_cast<u8>(len), folder ? S_IFDIR : S_IFREG);
    free(u);
    return ni;
}

bool build_image(const std::string& img, int folders, int files) {
    const std::string mk = "rm -f " + quote(img) + " && truncate -s 3G " + quote(img) +
                           " && mkntfs -F -f -q -L BENCH -c 4096 -s 512 " + quote(img) +
                           " >/dev/null 2>&1";
    if (std::system(mk.c_str()) != 0) return false;
    ntfs_volume* vol = ntfs_mount(img.c_str(), NTFS_MNT_NONE);
    if (!vol) return false;
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    bool ok = root != nullptr;
    for (int d = 0; ok && d < folders; ++d) {
        ntfs_inode* dir = create(root, "folder" + std::to_string(d), true);
        if (!dir) {
            ok = false;
            break;
        }
        for (int f = 0; f < files; ++f) {
            ntfs_inode* ni = create(dir, "file-" + std::to_string(f) + ".dat", false);
            if (!ni) {
                ok = false;
                break;
            }
            ntfs_inode_close(ni);
        }
        ntfs_inode_close(dir);
    }
    if (root) ntfs_inode_close(root);
    return ntfs_umount(vol, FALSE) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = qmk::platform::temp_dir();
    std::vector<uint64_t> threads = {1, 2, 4, 8};
    int folders = 1000, files = 1000;
    bool keep = false, reuse = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--dir")
            dir = next();
        else if (a == "--threads")
            threads = parse_list(next());
        else if (a == "--folders")
            folders = std::stoi(next());
        else if (a == "--files")
            files = std::stoi(next());
        else if (a == "--keep")
            keep = true;
        else if (a == "--reuse")
            reuse = keep = true;
        else {
            std::fprintf(stderr,
                         "usage: mft_bench [--dir DIR] [--threads 1,8] [--folders N] "
                         "[--files N] [--keep] [--reuse]\n");
            return 2;
        }
    }
    const std::string img = dir + "/qmk-mft-bench.img";
    auto t0 = Clock::now();
    bool have = false;
    if (reuse) {
        if (std::FILE* f = std::fopen(img.c_str(), "rb")) {
            have = true;
            std::fclose(f);
        }
    }
    if (!have && !build_image(img, folders, files)) {
        std::fprintf(stderr, "could not build %s (mkntfs, libntfs-3g)\n", img.c_str());
        return 1;
    }
    std::printf("image %s: %d folders x %d files, built in %.1f s\n", img.c_str(), folders, files,
                secs_since(t0));
    qmk::platform::set_env(qmk::platform::VOLUMES_ENV, "B=" + img);

    auto vol = qmk::mft::open_mft("B:");
    if (!vol) {
        std::fprintf(stderr, "%s\n", vol.error().message.c_str());
        return 1;
    }
    const auto& g = vol->geometry;
    std::printf("$MFT: %llu bytes valid, %llu runs, O_DIRECT %s\n",
                static_cast<unsigned long long>(g.valid_data_length),
                static_cast<unsigned long long>(g.total_runs),
                vol->handle.unbuffered() ? "yes" : "no (buffered fallback)");

    // The floor: the same extents read by dd with O_DIRECT.
    uint64_t at = 0, dd_bytes = 0;
    t0 = Clock::now();
    for (const auto& r : vol->runs) {
        const uint64_t len = r.clusters * g.cluster_size;
        if (r.lcn && at < g.valid_data_length) {
            const uint64_t use = std::min(len, g.valid_data_length - at);
            const std::string cmd =
                "dd if=" + quote(img) +
                " iflag=direct,skip_bytes,count_bytes of=/dev/null bs=8M skip=" +
                std::to_string(static_cast<uint64_t>(*r.lcn) * g.cluster_size) +
                " count=" + std::to_string(use) + " status=none";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "dd failed\n");
            dd_bytes += use;
        }
        at += len;
    }
    const double dd_s = secs_since(t0);
    std::printf("dd iflag=direct: %.1f MB in %.0f ms (%.0f MB/s)\n", dd_bytes / 1e6, dd_s * 1e3,
                dd_bytes / 1e6 / dd_s);

    double best = 0;
    uint64_t best_threads = 0;
    for (uint64_t t : threads) {
        t0 = Clock::now();
        auto s = qmk::mft::scan_path_with("B:\\", t, 8);
        const double el = secs_since(t0);
        if (!s) {
            std::fprintf(stderr, "scan failed: %s\n", s.error().message.c_str());
            return 1;
        }
        const auto& st = s->stats;
        std::printf(
            "threads %2llu: %llu records, %llu files, scan %.0f ms (read+parse %.0f ms, parse %.0f "
            "ms "
            "summed, merge+build %.0f ms), %.2f M records/s per core, %.2f M records/s overall\n",
            static_cast<unsigned long long>(st.threads),
            static_cast<unsigned long long>(st.records),
            static_cast<unsigned long long>(s->tree.node(0).files), el * 1e3, st.read_ms,
            st.parse_ms, st.build_ms, st.records / (st.parse_ms / 1e3) / 1e6,
            st.records / el / 1e6);
        std::printf("scan / dd at %llu threads%s: %.2f\n", static_cast<unsigned long long>(t),
                    t == qmk::mft::default_threads() ? " (the default)" : "", el / dd_s);
        if (best_threads == 0 || el / dd_s < best) {
            best = el / dd_s;
            best_threads = t;
        }
    }
    if (best_threads != 0)
        std::printf("scan / dd at the best thread count (%llu): %.2f\n",
                    static_cast<unsigned long long>(best_threads), best);
    if (!keep) std::remove(img.c_str());
    return 0;
}
