// Who holds the source: the scan of processes (what /proc shows, or an exclusive open on
// Windows) and the kernel's answer for each file (platform/openprobe.hpp); and whether the old
// copy may go.

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/common/crew.hpp"
#include "core/fileops/mover_steps.hpp"
#include "platform/fs.hpp"
#include "platform/openprobe.hpp"

namespace qmk::mover {

namespace {

// Paths of at most 5 of `files` that a process holds (`held`, sorted) or, when `exclusive`,
// that cannot be opened exclusively (Windows; the first 5000 files only, one open each).
void held_files_of(const std::vector<platform::FileKey>& held, const std::vector<FileEntry>& files,
                   bool exclusive, std::vector<std::string>& out) {
    for (size_t i = 0; i < files.size() && out.size() < 5; ++i) {
        const FileEntry& f = files[i];
        if (std::binary_search(held.begin(), held.end(), platform::FileKey{f.dev, f.ino}) ||
            (exclusive && i < 5000 && platform::exclusive_open_failure(f.path)))
            out.push_back(f.path);
    }
}

// Relative paths ("" for the folder itself) of at most 5 entries of the walk `list` of `root`
// that a process holds: its files first, then the folder itself (found at `self`, when it is
// no longer at `root`) and the folders below it.
std::vector<std::string> held_within(const std::vector<platform::FileKey>& held,
                                     const std::string& root, const FileList& list, bool exclusive,
                                     const std::string& self) {
    std::vector<std::string> paths;
    held_files_of(held, list.files, exclusive, paths);
    std::vector<std::string> out;
    out.reserve(5);
    for (const std::string& p : paths) out.push_back(relative(root, p).value_or(p));
    auto is_held = [&held](uint64_t dev, uint64_t ino) {
        return std::binary_search(held.begin(), held.end(), platform::FileKey{dev, ino});
    };
    if (out.size() < 5 && !held.empty()) {
        auto itself = platform::node_facts(self);
        if (itself && is_held(itself->dev, itself->ino)) out.emplace_back();
    }
    for (const FolderEntry& d : list.folders) {
        if (out.size() == 5) break;
        if (is_held(d.dev, d.ino)) out.push_back(relative(root, d.path).value_or(d.path));
    }
    return out;
}

// The relative path of the first file of the walk `list` of `root` with names outside it that
// is no longer as walked at `now_root` (its identity, size or times): a write through such a
// name reaches no folder a watch on the tree sees.
std::optional<std::string> changed_from_outside(const FileList& list, const std::string& root,
                                                const std::string& now_root) {
    ByFileId<uint32_t> inside;
    for (const FileEntry& f : list.files)
        if (f.nlink > 1) ++inside[{f.dev, f.ino}];
    for (const FileEntry& f : list.files) {
        if (f.nlink <= 1 || inside[{f.dev, f.ino}] >= f.nlink) continue;
        auto rel = relative(root, f.path);
        if (!rel) return f.path;
        auto now = platform::node_facts(join(now_root, *rel));
        if (!now || now->dev != f.dev || now->ino != f.ino || now->size != f.size ||
            now->mtime_ns != f.mtime_ns || now->ctime_ns != f.ctime_ns)
            return rel;
    }
    return std::nullopt;
}

}  // namespace

// Each file is asked once whatever its names: two probes of one file at once would each take
// the other's descriptor for another opener's. The mover holds none of them open meanwhile,
// but for the leases `leases` holds. The scan of /proc misses these holders when their process
// is another user's or outside this PID namespace. A file of an overlay is asked about once
// more as the layer's file beneath it, which a process may open by its own path, unseen by the
// overlay's lease (a container's host does); it is known by that file's identity too.
OpenFiles open_elsewhere(const std::vector<FileEntry>& files, const std::string& walked,
                         const std::string& now, platform::HeldLeases* leases) {
    std::vector<const FileEntry*> asked;
    asked.reserve(files.size());
    ByFileId<bool> linked;
    // A file whose lease is kept is not asked: whoever opened it since waits for the lease,
    // which the removal takes over and looks at before anything goes.
    for (const FileEntry& f : files)
        if ((f.nlink == 1 || linked.try_emplace({f.dev, f.ino}, true).second) &&
            !(leases && leases->holds(f.dev, f.ino)))
            asked.push_back(&f);
    const platform::Beneath beneath(now);
    std::vector<platform::OpenElsewhere> answers(asked.size());
    std::vector<std::optional<platform::FileKey>> layer(beneath.any() ? asked.size() : 0);
    // Where leases are to be kept: none on an overlay, whose files a lease on the overlay's
    // own does not guard; as many as the descriptors allow.
    const bool keep = leases && leases->empty() && beneath.known() && !beneath.any();
    std::vector<intptr_t> kept(keep ? asked.size() : 0, -1);
    const size_t room = keep ? platform::HeldLeases::room() : 0;
    std::atomic<size_t> keeping{0};
    crew::Crew crew("qmk-probe");
    const bool keep_folders = platform::FolderMemo::room();
    crew.for_ranges(asked.size(), 256, [&](size_t begin, size_t end) {
        platform::ProbeRun run(keep_folders);
        for (size_t i = begin; i != end; ++i) {
            const FileEntry& f = *asked[i];
            auto rel = relative(walked, f.path);
            const std::string& path = now == walked || !rel ? f.path : join(now, *rel);
            if (keep && keeping.fetch_add(1, std::memory_order_relaxed) < room) {
                answers[i] = platform::probe_open_elsewhere(path, &run, f.dev, f.ino, kept[i]);
            } else {
                answers[i] = platform::probe_open_elsewhere(path, &run);
            }
            if (answers[i] == platform::OpenElsewhere::Yes) continue;
            // An overlay whose layers are not known: what a process holds there is not.
            if (!beneath.known()) answers[i] = platform::OpenElsewhere::Unknown;
            if (!beneath.any() || !rel) continue;
            auto under = beneath.entry(*rel);
            if (!under) continue;
            layer[i] = platform::FileKey{under->dev, under->ino};
            const platform::OpenElsewhere there = platform::probe_open_elsewhere(under->path, &run);
            if (there != platform::OpenElsewhere::No) answers[i] = there;
        }
    });
    OpenFiles out;
    for (size_t i = 0; i < asked.size(); ++i) {
        const platform::FileKey own{asked[i]->dev, asked[i]->ino};
        if (answers[i] == platform::OpenElsewhere::Yes) out.keys.push_back(own);
        if (answers[i] == platform::OpenElsewhere::Unknown && ++out.unknown <= 5)
            out.unknown_few.push_back(asked[i]->path);
        if (!layer.empty() && layer[i]) out.beneath.emplace_back(own, *layer[i]);
    }
    if (keep) {
        std::vector<std::pair<uint64_t, uint64_t>> keys;
        keys.reserve(asked.size());
        for (const FileEntry* f : asked) keys.emplace_back(f->dev, f->ino);
        leases->hold(keys, kept);
    }
    return out;
}

// `held` (sorted) with the files open elsewhere added, and those whose layer's file beneath
// an overlay is held, sorted: all are refused alike.
void add_held(std::vector<platform::FileKey>& held, const OpenFiles& open) {
    std::vector<platform::FileKey> more = open.keys;
    for (const auto& [own, under] : open.beneath)
        if (std::binary_search(held.begin(), held.end(), under)) more.push_back(own);
    if (more.empty()) return;
    held.insert(held.end(), more.begin(), more.end());
    std::sort(held.begin(), held.end());
}

platform::HeldScan scan_held_at_once(std::span<const intptr_t> passed_over) {
    // Each thread holds a few descriptors of /proc at a time: at once only where descriptors
    // abound (the scan runs beside the flush, and a process whose folder cannot be opened is
    // taken for one that ended).
    crew::Crew crew("qmk-scan", platform::FolderMemo::room() ? 0 : 1);
    return platform::scan_held(passed_over,
                               [&crew](size_t n, const std::function<void(size_t, size_t)>& body) {
                                   // A few processes a range: one may hold many files, most hold
                                   // few.
                                   crew.for_ranges(n, 8, body);
                               });
}

// "." for the folder itself, whose change time moves with the rename, so only its modification
// time counts; else the first entry that differs from the walk, or the first change `watch`
// saw.
namespace {

std::optional<Unsafe> unsafe_now(const FileOps& ops, const FileList& before,
                                 const std::string& before_root, int64_t root_mtime_ns,
                                 const std::string& now_root, platform::ChangeWatch* watch,
                                 bool walk, platform::HeldLeases* leases) {
    // Holders first: what a process wrote before it let go during the scan (or the probe of
    // the files listed before), the walk after it sees. Once nobody holds anything inside, a
    // process reaches it only by the moving name itself: the source path leads to the new
    // copy. A file whose kept lease nobody disturbed is open nowhere but through that lease's
    // own descriptor: in this process (not looked at), or in a child forked since, which
    // shares it.
    std::vector<platform::FileKey> held =
        scan_held_at_once(leases ? leases->descriptors() : std::vector<intptr_t>()).keys;
    if (leases && !leases->empty())
        std::erase_if(held, [&](const platform::FileKey& k) {
            return leases->undisturbed(k.dev, k.ino).value_or(false);
        });
    add_held(held, open_elsewhere(before.files, before_root, now_root, leases));
    auto facts = ops.facts(now_root);
    if (!facts) return Unsafe{{}, "."};
    // Without a walk, the tree is the one walked before, by its paths there.
    std::optional<Said<FileList>> now;
    if (walk) {
        now = walk_at_once(now_root);
        if (!*now) return Unsafe{{}, "."};
    }
    const FileList& there = now ? **now : before;
    const std::string& there_root = now ? now_root : before_root;
    if (auto who = held_within(held, there_root, there, false, now_root); !who.empty())
        return Unsafe{std::move(who), {}};
    if (facts->mtime_ns != root_mtime_ns) return Unsafe{{}, "."};
    if (now)
        if (auto what = first_difference(before, before_root, **now, now_root))
            return Unsafe{{}, std::move(*what)};
    if (!now)
        if (auto what = changed_from_outside(before, before_root, now_root))
            return Unsafe{{}, std::move(*what)};
    // What a process the scan cannot see did meanwhile, even when it left no trace in the
    // listing (a file written within the same time stamp).
    if (auto what = watch ? watch->changed() : std::nullopt) return Unsafe{{}, std::move(*what)};
    return std::nullopt;
}

}  // namespace

std::optional<Unsafe> unsafe_to_drop(const FileOps& ops, const FileList& before,
                                     const std::string& before_root, int64_t root_mtime_ns,
                                     const std::string& now_root, platform::ChangeWatch* watch,
                                     bool walk, platform::HeldLeases* leases) {
    auto why = unsafe_now(ops, before, before_root, root_mtime_ns, now_root, watch, walk, leases);
    // Nothing is removed: nobody is to wait for the leases.
    if (why && leases) leases->release();
    return why;
}

std::vector<std::string> in_use_files(const std::vector<FileEntry>& files) {
    // What /proc shows costs one pass for all files, so every file is asked about; an
    // exclusive open (Windows) costs one open per file, so only the first 5000 are.
    std::vector<std::string> out;
    held_files_of(platform::held_nodes(), files, true, out);
    return out;
}

std::vector<std::string> in_use_entries(const std::string& folder, const FileList& list,
                                        const std::string& shown,
                                        const std::vector<platform::FileKey>& held) {
    return shown_all(shown, held_within(held, folder, list, true, folder));
}

}  // namespace qmk::mover
