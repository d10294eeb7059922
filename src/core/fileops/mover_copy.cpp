// The copy beside the target: folders, then files by runs in the walk's order (the small ones
// of a run at once by a crew of threads, core/common/crew.hpp), every file then checked against
// its source by size and BLAKE3 digest at once (a further name of a file as the same file as
// its first name) while what was copied is written to disk, the folders' rights and times set,
// and the whole copy flushed to disk.
//
// The copy is what `cp -a` makes (platform/movefs.hpp): names of one file inside the source
// stay names of one file where the target's file system has hard links, and a sparse file
// keeps its holes. The check reads without touching the access times just set, and reads of a
// sparse file only its data where the source and the copy hold data at the same ranges (the
// holes between read as zeros in both); anywhere else it reads both files whole.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/common/crew.hpp"
#include "core/fileops/mover_steps.hpp"
#include "platform/clock.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"
#include "platform/movefs.hpp"
#include "platform/rights.hpp"
#include "platform/thread.hpp"

namespace qmk::mover {

namespace {

constexpr size_t HASH_BLOCK = 1 << 20;

// Why the copy of one listed file is not good; `out_of_resources` when the check itself
// could not be made (the file may be fine: it can be checked again with fewer at once).
struct CopyFault {
    std::string message;
    bool out_of_resources = false;
};

// A source file that another program holds so that it cannot be opened (its lease on Linux,
// an open without sharing on Windows): named as the holders' sentence names files, with the
// source as `shown`.
std::optional<std::string> held_text(const Error& e, const std::string& shown,
                                     const std::string& rel) {
    if (e.code != wincode::SHARING_VIOLATION) return std::nullopt;
    return in_use_text({shown_under(shown, rel)});
}

// The buffer of the check's reads, one per thread for the thread's life: making (and zeroing) a
// fresh 1 MiB for every file costs more than hashing a small file.
struct BlockBuffer {
    std::vector<std::byte> bytes = std::vector<std::byte>(HASH_BLOCK);
};
std::span<std::byte> block_buffer() { return platform::thread_owned<BlockBuffer>().bytes; }

// Adds the bytes [from, to) of `file` to `h`; false when the file ends before `to`.
Result<bool> hash_range(platform::ReadHandle& file, uint64_t from, uint64_t to, blake3::Hasher& h) {
    const std::span<std::byte> buf = block_buffer();
    while (from < to) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(to - from, buf.size()));
        auto n = file.read_at(from, buf.first(want));
        if (!n) return std::move(n).error();
        h.update(buf.data(), *n);
        if (*n < want) return false;
        from += *n;
    }
    return true;
}

// The digest of the bytes of `file` up to `end`, or up to its end when it is shorter.
Result<blake3::Digest> digest_to(platform::ReadHandle& file, uint64_t end) {
    // A file that one read takes whole has no reading ahead to ask for.
    if (file.stamp().size > HASH_BLOCK) file.advise_sequential();
    blake3::Hasher h;
    auto whole = hash_range(file, 0, end, h);
    if (!whole) return std::move(whole).error();
    return h.finalize();
}

Result<blake3::Digest> digest_whole(platform::ReadHandle& file) {
    return digest_to(file, UINT64_MAX);
}

// Whether `a` and `b` hold the same bytes, judged by their data ranges alone: nothing when the
// two do not report the same ranges (or either cannot tell), and they must be read whole.
Result<std::optional<bool>> same_data(platform::ReadHandle& a, platform::ReadHandle& b) {
    blake3::Hasher ha;
    blake3::Hasher hb;
    for (uint64_t at = 0;;) {
        auto ra = a.data_from(at);
        auto rb = b.data_from(at);
        if (!ra || !rb || *ra != *rb) return std::optional<bool>();
        if (!*ra) break;
        const auto [from, to] = **ra;
        for (auto [file, h] : {std::pair{&a, &ha}, std::pair{&b, &hb}}) {
            auto full = hash_range(*file, from, to, *h);
            if (!full) return std::move(full).error();
            if (!*full) return std::optional<bool>();  // shorter than it said
        }
        at = to;
    }
    return std::optional<bool>(ha.finalize() == hb.finalize());
}

// Whether the source `a` and its copy `b`, of one size, hold the same bytes. Only a source
// that holds fewer blocks than its size can have holes worth leaving unread. Each is read up to
// that size, not once more to find its end: a source written to since it was walked is a
// change of the source, which the look before the switch finds by its size and times.
Result<bool> same_content(platform::ReadHandle& a, platform::ReadHandle& b) {
    const uint64_t size = a.stamp().size;
    if (b.stamp().size != size) return false;
    if (a.stamp().allocated < size) {
        auto by_ranges = same_data(a, b);
        if (!by_ranges) return std::move(by_ranges).error();
        if (*by_ranges) return **by_ranges;
    }
    auto da = digest_to(a, size);
    if (!da) return std::move(da).error();
    auto db = digest_to(b, size);
    if (!db) return std::move(db).error();
    return *da == *db;
}

// The first listed name of a file of several names, as the check of its other names takes it:
// its copy's identity is looked at once, when the first of them asks, and serves them all
// (nothing the check does changes it).
struct FirstName {
    const FileEntry* entry = nullptr;
    std::once_flag looked;
    std::optional<platform::NodeFacts> copy;

    const std::optional<platform::NodeFacts>& copy_facts(const std::string& source,
                                                         const std::string& copied_to,
                                                         platform::FolderMemo* memo) {
        std::call_once(looked, [&] {
            auto rel = relative(source, entry->path);
            if (!rel) return;
            auto facts = platform::node_facts(join(copied_to, *rel), memo);
            if (facts) copy = *facts;
        });
        return copy;
    }
};

// Whether the copy `copied` (of the identity `st`) of another name of the file first listed as
// `first` is still a name of the first name's copy: then it holds what the check of `first`
// compares, and reading it again adds nothing.
bool same_copy_as_first(const std::string& source, const std::string& copy, FirstName& first,
                        const platform::NodeFacts& st, platform::FolderMemo* memo) {
    const auto& first_copy = first.copy_facts(source, copy, memo);
    return first_copy && first_copy->dev == st.dev && first_copy->ino == st.ino;
}

// The names and file numbers of the folders a thread's run of checks meets, each folder listed
// once for the run, the last few kept. On a disk of this machine a folder's listing gives each
// file's own number: a further name of a file is found there to be the file walked, and its copy
// a name of the first name's copy, without a look at each name. What the listings do not
// confirm is looked at.
class ListedNames {
  public:
    // Listings of the source's folders and of the copy's are taken where `source` and `copy`.
    ListedNames(bool source, bool copy, const std::string& copy_root)
        : source_(source), copy_(copy), copy_root_(copy_root) {}

    // The volume and file number the folder of `path` lists under its name; nothing when not
    // known.
    std::optional<std::pair<uint64_t, uint64_t>> find(const std::string& path) {
        const bool in_copy = path.compare(0, copy_root_.size(), copy_root_) == 0;
        if (!(in_copy ? copy_ : source_)) return std::nullopt;
        const size_t cut = path.rfind('/');
        if (cut == std::string::npos || cut == 0) return std::nullopt;
        const std::string_view folder(path.data(), cut);
        const std::string_view name = std::string_view(path).substr(cut + 1);
        const Folder* at = nullptr;
        for (const Folder& f : kept_)
            if (f.path == folder) at = &f;
        if (!at) at = list(std::string(folder));
        if (!at->dev) return std::nullopt;
        auto it = std::lower_bound(at->entries.begin(), at->entries.end(), name,
                                   [](const std::pair<std::string, uint64_t>& e,
                                      std::string_view n) { return e.first < n; });
        if (it == at->entries.end() || it->first != name) return std::nullopt;
        return std::pair(at->dev, it->second);
    }

  private:
    struct Folder {
        std::string path;
        uint64_t dev = 0;                                       // 0: not listed
        std::vector<std::pair<std::string, uint64_t>> entries;  // sorted by name
    };
    static constexpr size_t KEPT = 4;

    const Folder* list(std::string folder) {
        if (kept_.size() == KEPT) kept_.pop_front();
        Folder& f = kept_.emplace_back();
        f.path = std::move(folder);
        if (auto listed = platform::list_ids(f.path)) {
            f.dev = listed->dev;
            f.entries = std::move(listed->entries);
        }
        return &f;
    }

    bool source_;
    bool copy_;
    std::string copy_root_;
    std::deque<Folder> kept_;
};

// Whether the listings `names` confirm that the further name `entry` of a file is still the
// file walked, and its copy `copied` a name of the first name's copy.
bool confirmed_by_listings(ListedNames& names, const FileEntry& entry, const std::string& copied,
                           const std::string& source, const std::string& copy, FirstName& first,
                           platform::FolderMemo* memo) {
    const auto here = names.find(entry.path);
    if (!here || *here != std::pair(entry.dev, entry.ino)) return false;
    const auto there = names.find(copied);
    const auto& first_copy = first.copy_facts(source, copy, memo);
    return there && first_copy && *there == std::pair(first_copy->dev, first_copy->ino);
}

// Checks the copy of the listed file `entry`; `first`, when given, is the first listed name of
// the same file, whose copy is checked by content. Entries are reached from the folders `memo`
// keeps open, when given.
std::optional<CopyFault> check_copy(const std::atomic<bool>& cancel,
                                    std::atomic<uint64_t>& bytes_done, const std::string& source,
                                    const std::string& shown, const std::string& copy,
                                    const FileEntry& entry, FirstName* first = nullptr,
                                    platform::FolderMemo* memo = nullptr,
                                    ListedNames* names = nullptr) {
    if (cancel.load(std::memory_order_relaxed)) return CopyFault{std::string(CANCELLED)};
    auto rel = relative(source, entry.path);
    if (!rel) return CopyFault{"prefix not found"};
    auto short_of = [&](const Error& e) -> std::optional<CopyFault> {
        if (!platform::out_of_resources(e)) return std::nullopt;
        return CopyFault{unchecked_text(*rel, e), true};
    };
    const std::string copied = join(copy, *rel);
    // Made only for a copy that is wrong: most are right.
    auto missing = [&] { return CopyFault{"複製後找不到" + corner_quoted(*rel) + "。"}; };
    auto resized = [&] { return CopyFault{corner_quoted(*rel) + "複製後大小不一致，已停止。"}; };
    if (first && names &&
        confirmed_by_listings(*names, entry, copied, source, copy, *first, memo)) {
        bytes_done.fetch_add(entry.size, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (first) {
        // The copy is a file this run made: anything else standing there is no copy.
        auto st = platform::node_facts(copied, memo);
        if (!st) {
            if (auto f = short_of(st.error())) return f;
        }
        if (!st || st->kind != platform::NodeKind::File) return missing();
        if (st->size != entry.size) return resized();
        // The copy of a further name is a further name of the first one's copy, made without
        // a look at the source: a name renamed, or another file put in its place, since the
        // walk is met here, before the copy is taken for it.
        auto src = platform::node_facts(entry.path, memo);
        if (!src)
            if (auto f = short_of(src.error())) return f;
        if (!src || src->dev != entry.dev || src->ino != entry.ino)
            return CopyFault{vanished_text(*rel)};
        if (same_copy_as_first(source, copy, *first, *st, memo)) {
            bytes_done.fetch_add(entry.size, std::memory_order_relaxed);
            return std::nullopt;
        }
    }
    // The copy's times are set: reading it must leave its access time as it is. Only a regular
    // file is opened, its facts looked at as it is: anything else standing there is no copy.
    auto b = platform::ReadHandle::open(copied, platform::AccessTime::Keep, memo);
    if (!b) {
        if (auto f = short_of(b.error())) return f;
        auto there = platform::node_facts(copied, memo);
        if (!there || there->kind != platform::NodeKind::File) return missing();
        return CopyFault{os_text(b.error())};
    }
    if (b->stamp().size != entry.size) return resized();
    auto a = platform::ReadHandle::open(entry.path, platform::AccessTime::Keep, memo);
    if (!a) {
        if (auto f = short_of(a.error())) return f;
        if (a.error().is_not_found()) return CopyFault{vanished_text(*rel)};
        if (auto held = held_text(a.error(), shown, *rel)) return CopyFault{std::move(*held)};
        return CopyFault{os_text(a.error())};
    }
    auto same = same_content(*a, *b);
    if (!same) {
        if (auto f = short_of(same.error())) return f;
        return CopyFault{os_text(same.error())};
    }
    if (!*same)
        return CopyFault{corner_quoted(*rel) + "複製後內容不一致（內容檢查碼不同），已停止。"};
    bytes_done.fetch_add(entry.size, std::memory_order_relaxed);
    return std::nullopt;
}

// Damages the copy just made the way a bad disk would: its first byte inverted, its size and
// modification time unchanged.
Status corrupt_copy(const std::string& path) {
    auto st = platform::stat_path(path, false);
    if (!st) return std::move(st).error();
    auto bytes = platform::read_file(path, UINT64_MAX);
    if (!bytes) return std::move(bytes).error();
    if (!bytes->empty()) (*bytes)[0] = static_cast<char>(~(*bytes)[0]);
    Status w = platform::write_file(path, *bytes);
    if (!w) return w;
    return platform::set_mtime(path, st->mtime);
}

// Why copying `rel` (at `path` in the source shown as `shown`) failed with `e`: gone from the
// source since the walk, held by another program, or the step's own failure.
std::string copy_fault_text(const FileOps& ops, const std::string& path, const std::string& shown,
                            const std::string& rel, const Error& e) {
    if (e.is_not_found()) {
        auto there = ops.facts(path);
        if (!there && there.error().is_not_found()) return vanished_text(rel);
    }
    if (auto held = held_text(e, shown, rel)) return *held;
    return copy_failed_text(rel, e);
}

// The first copy made of each file of several names, by its identity as walked.
using FirstCopies = ByFileId<std::string>;

// One listed file of a run of the copy: where it goes, the first copy of its file when that is
// made already (or earlier in the run), and what its copy came to.
struct Planned {
    std::string rel;
    std::string dst;
    const std::string* first = nullptr;
    Status done;
    platform::AttributesLeft left;  // what its copy could not keep
};

// Copies the listed file `f` as `p` says, on any thread (`lock` guards what the copies of a
// run share), leaving what its copy could not keep in `p.left`. Another name of a file copied
// already becomes a further name of that copy where the target's file system has such names;
// otherwise it is copied on its own. Whether the source name is still that file, the check
// tells. `folders`, when given, keeps the folders of the thread's run of copies open.
Status copy_planned(Switch& s, const FileEntry& f, Planned& p, std::mutex& lock,
                    platform::FolderMemo* folders = nullptr) {
    p.left = {};
    Status c;
    bool linked = false;
    if (p.first) {
        c = s.ops->link_file(*p.first, p.dst, folders);
        linked = c || c.error().kind != ErrorKind::Unsupported;
        if (!linked) {
            std::lock_guard hold(lock);
            ++s.names_split[{f.dev, f.ino}];
        }
    }
    if (!linked) c = s.ops->copy(f.path, p.dst, p.left, folders);
    return c;
}

// Files copied at once by the copy's crew, a run after the other; a failure is reported in
// list order, the first of its run. A run long enough to span many folders keeps the threads
// in folders of their own, not queueing for the one folder they all add names to.
constexpr size_t COPY_RUN = 4096;
// Files larger than this are copied one at a time, in list order: at once they would only take
// turns at the disk (a spinning one seeking between them).
constexpr uint64_t COPY_ALONE = 1 << 20;

// The files of a run settled one after the other in list order, on the thread that called the
// move, as their copies complete: what each copy could not keep noted, and the hook (when there
// is one) told of each file copied. That thread settles what has completed between copies of
// its own while the run is copied at once, and the rest once the run is done: the hook sees the
// files in their order, while later files of the run may be copied already (or being copied).
// A copy that failed waits for the run's end, where it may be made again alone.
class Settling {
  public:
    Settling(Switch& s, Progress& progress, const std::function<Hook(uint64_t)>& hook)
        : s_(s), progress_(progress), hook_(hook), caller_(std::this_thread::get_id()) {}

    // A new run, `plan`, none of whose files are copied yet.
    void begin(std::vector<Planned>& plan) {
        plan_ = &plan;
        complete_ = std::make_unique<std::atomic<bool>[]>(plan.size());
        next_ = 0;
    }
    // The copy of the run's file `k` is over, whatever came of it; on any thread.
    void completed(size_t k) {
        complete_[k].store(true, std::memory_order_release);
        if (std::this_thread::get_id() == caller_) settle_completed();
    }
    // The hook stopped the copy: the rest of the run is not copied.
    bool halted() const { return halted_.load(std::memory_order_relaxed); }
    // Why the hook stopped the copy.
    const std::optional<std::string>& stop() const { return stop_; }
    // The first file of the run not settled yet.
    size_t next() const { return next_; }

    // Settles the run's file `k`, copied, after the files before it; the hook's answer acted on.
    void settle(size_t k) {
        const Planned& p = (*plan_)[k];
        s_.attributes_left.add(p.left);
        if (!hook_) return;
        switch (hook_(++copied_)) {
            case Hook::Go:
                break;
            case Hook::Cancel:
                progress_.cancel.store(true, std::memory_order_relaxed);
                break;
            case Hook::FailWrite:
                halt("目標磁碟寫入失敗（" + p.rel + "）。");
                break;
            case Hook::Corrupt: {
                Status bad = corrupt_copy(p.dst);
                if (!bad) halt(os_text(bad.error()));
                break;
            }
        }
    }

  private:
    // Settles the files of the run that completed in list order, up to the first still being
    // copied, failed or cancelled; on the caller's thread.
    void settle_completed() {
        while (!stop_ && next_ < plan_->size() &&
               complete_[next_].load(std::memory_order_acquire)) {
            if (progress_.cancel.load(std::memory_order_relaxed) || !(*plan_)[next_].done) return;
            settle(next_++);
        }
    }
    void halt(std::string why) {
        stop_ = std::move(why);
        halted_.store(true, std::memory_order_relaxed);
    }

    Switch& s_;
    Progress& progress_;
    const std::function<Hook(uint64_t)>& hook_;
    const std::thread::id caller_;
    std::vector<Planned>* plan_ = nullptr;
    std::unique_ptr<std::atomic<bool>[]> complete_;
    size_t next_ = 0;
    uint64_t copied_ = 0;  // files the hook was told of, in this move
    std::optional<std::string> stop_;
    std::atomic<bool> halted_{false};
};

// The ranges a crew takes `n` files of a run in: a sixteenth of them each, so that its threads
// work in folders apart most of the time. A name made in a folder locks that folder: threads
// taking one file after the other would mostly wait for each other at the same folder.
size_t apart(size_t n) { return std::max<size_t>(1, n / 16); }

// Copies the run `plan` of the files listed from `from` on: the large first copies one at a
// time, then the other first copies at once, then the further names (the first copy of each is
// made by then), files at once and each file's in list order. Each file's outcome is left in
// its `done`, and `settling` told of it; memory that runs out stops the run, noted in
// `shortage`.
void copy_run(Switch& s, const FileList& list, size_t from, std::vector<Planned>& plan,
              Progress& progress, std::mutex& lock, Settling& settling, MemoryShortage& shortage,
              crew::Crew& crew) {
    auto copy_one = [&](size_t k, platform::FolderMemo* folders) {
        if (shortage.ran_out()) return;
        shortage.guard([&] {
            Planned& p = plan[k];
            if (progress.cancel.load(std::memory_order_relaxed) || settling.halted()) {
                p.done = Error::cancelled(std::string(CANCELLED));
            } else {
                const FileEntry& f = list.files[from + k];
                p.done = copy_planned(s, f, p, lock, folders);
                if (p.done) {
                    progress.bytes_done.fetch_add(f.size, std::memory_order_relaxed);
                    progress.files_done.fetch_add(1, std::memory_order_relaxed);
                }
            }
            settling.completed(k);
        });
    };
    auto large = [&](size_t k) { return list.files[from + k].size > COPY_ALONE; };
    // The further names of each file, in list order: one file's are made one after the other,
    // so that where the target keeps fewer names of a file than the source has, the first
    // listed stay one file.
    std::vector<std::vector<size_t>> further;
    std::unordered_map<const std::string*, size_t> file_of;
    for (size_t k = 0; k < plan.size(); ++k) {
        if (!plan[k].first) {
            if (large(k)) copy_one(k, nullptr);
            continue;
        }
        auto [at, fresh] = file_of.try_emplace(plan[k].first, further.size());
        if (fresh) further.emplace_back();
        further[at->second].push_back(k);
    }
    // The other first copies, shared out among the threads by themselves: the run's further
    // names, which wait for the next step, would make ranges of nothing but them.
    std::vector<size_t> small_first;
    for (size_t k = 0; k < plan.size(); ++k)
        if (!plan[k].first && !large(k)) small_first.push_back(k);
    // Each range's files lie in a few folders, reached once each where descriptors abound.
    const bool keep_folders = platform::FolderMemo::room();
    crew.for_ranges(small_first.size(), apart(small_first.size()), [&](size_t begin, size_t end) {
        platform::FolderMemo folders(keep_folders);
        for (size_t i = begin; i != end; ++i) copy_one(small_first[i], &folders);
    });
    crew.for_ranges(further.size(), apart(further.size()), [&](size_t begin, size_t end) {
        platform::FolderMemo folders(keep_folders);
        for (size_t g = begin; g != end; ++g)
            for (size_t k : further[g]) copy_one(k, &folders);
    });
}

// Copies the files of the list into the partial folder. A message when it failed.
std::optional<std::string> copy_files(Switch& s, const FileList& list, Progress& progress,
                                      const std::function<Hook(uint64_t)>& hook) {
    const std::string& src = s.src.native;
    std::mutex lock;
    FirstCopies firsts;
    Settling settling(s, progress, hook);
    MemoryShortage shortage;
    crew::Crew crew("qmk-copy");
    for (size_t from = 0; from < list.files.size(); from += COPY_RUN) {
        const size_t to = std::min(list.files.size(), from + COPY_RUN);
        std::vector<Planned> plan(to - from);
        std::atomic<bool> outside{false};
        crew.for_ranges(to - from, 256, [&](size_t begin, size_t end) {
            shortage.guard([&] {
                for (size_t k = begin; k != end; ++k) {
                    auto rel = relative(src, list.files[from + k].path);
                    if (!rel) {
                        outside.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    Planned& p = plan[k];
                    p.dst = join(s.partial, *rel);
                    p.rel = std::move(*rel);
                }
            });
        });
        shortage.rethrow();
        if (outside.load()) return "prefix not found";
        // The first listed name of each file is its first copy, in list order.
        for (size_t i = from; i < to; ++i) {
            const FileEntry& f = list.files[i];
            if (f.nlink <= 1) continue;
            auto [first, fresh] = firsts.try_emplace({f.dev, f.ino}, plan[i - from].dst);
            if (!fresh) plan[i - from].first = &first->second;
        }
        settling.begin(plan);
        copy_run(s, list, from, plan, progress, lock, settling, shortage, crew);
        shortage.rethrow();
        if (settling.stop()) return *settling.stop();
        // What was not settled while the run was copied, in list order.
        for (size_t k = settling.next(); k < plan.size(); ++k) {
            if (progress.cancel.load(std::memory_order_relaxed)) return std::string(CANCELLED);
            const FileEntry& f = list.files[from + k];
            Planned& p = plan[k];
            // Out of descriptors with the others of its run: once more, alone.
            if (!p.done && platform::out_of_resources(p.done.error())) {
                p.done = copy_planned(s, f, p, lock);
                if (p.done) {
                    progress.bytes_done.fetch_add(f.size, std::memory_order_relaxed);
                    progress.files_done.fetch_add(1, std::memory_order_relaxed);
                }
            }
            if (!p.done) return copy_fault_text(*s.ops, f.path, s.src.shown, p.rel, p.done.error());
            settling.settle(k);
            if (settling.stop()) return *settling.stop();
        }
    }
    return std::nullopt;
}

// The files a thread of the check takes at a time (the crew takes fewer towards the end, for
// the threads to end together): enough that the files' folders are reached and listed once for
// many of them.
constexpr size_t CHECK_RUN = 128;

// The first failure of checking every copied file, on a crew of threads. A file whose
// check ran out of descriptors (many threads, a low limit, a deep tree whose long paths are
// opened a piece at a time) is checked again afterwards, one at a time.
std::optional<std::string> verify_all(Progress& progress, const std::string& source,
                                      const std::string& shown, const std::string& copy,
                                      const FileList& list, bool source_listed, bool copy_listed) {
    std::mutex lock;
    std::optional<std::string> first;
    std::vector<size_t> again;
    std::atomic<bool> failed{false};
    // The first listed name of each file of several names: the others are checked against it.
    std::vector<FirstName*> first_of(list.files.size(), nullptr);
    ByFileId<FirstName*> firsts;
    std::deque<FirstName> first_names;
    for (size_t i = 0; i < list.files.size(); ++i) {
        const FileEntry& f = list.files[i];
        if (f.nlink <= 1) continue;
        auto [at, fresh] = firsts.try_emplace({f.dev, f.ino}, nullptr);
        if (fresh) {
            at->second = &first_names.emplace_back();
            at->second->entry = &f;
        } else {
            first_of[i] = at->second;
        }
    }
    MemoryShortage shortage;
    crew::Crew crew("qmk-check");
    // A run's files lie in a few folders, reached once each where descriptors abound.
    const bool keep_folders = platform::FolderMemo::room();
    crew.for_ranges(list.files.size(), CHECK_RUN, [&](size_t begin, size_t end) {
        shortage.guard([&] {
            platform::FolderMemo folders(keep_folders);
            ListedNames names(source_listed && keep_folders, copy_listed && keep_folders,
                              copy + "/");
            for (size_t i = begin; i != end; ++i) {
                if (failed.load(std::memory_order_relaxed) || shortage.ran_out()) return;
                auto why = check_copy(progress.cancel, progress.bytes_done, source, shown, copy,
                                      list.files[i], first_of[i], &folders, &names);
                if (!why) continue;
                std::lock_guard<std::mutex> g(lock);
                if (why->out_of_resources) {
                    again.push_back(i);
                    continue;
                }
                failed.store(true, std::memory_order_relaxed);
                if (!first) first = std::move(why->message);
                return;
            }
        });
    });
    shortage.rethrow();
    if (first) return first;
    std::sort(again.begin(), again.end());
    for (size_t i : again) {
        auto why =
            check_copy(progress.cancel, progress.bytes_done, source, shown, copy, list.files[i]);
        if (why) return std::move(why->message);
    }
    return std::nullopt;
}

// Why the copy could not be written to disk (`e`), for the user.
std::string unflushed_text(const Error& e) {
    return "複本無法完整寫入目標磁碟（" + os_text(e) + "），已停止；原資料夾沒有任何變動。";
}

// The copy in the partial folder, file by file, then checked while `flush` writes what was
// copied to disk (the flush before the switch then finds little left to write), and `meanwhile`
// run once the check passed, while the writing goes on. A message when it failed (the partial
// folder is then removed again by the caller).
std::optional<std::string> build_copy(Switch& s, const FileList& list, Progress& progress,
                                      const std::function<Hook(uint64_t)>& hook,
                                      uint64_t copy_start, platform::VolumeFlush& flush,
                                      const std::function<void()>& meanwhile, MoveResult& result) {
    const std::string& src = s.src.native;
    // Copy folders first (empty ones included), then the files in list order.
    for (const FolderEntry& d : list.folders) {
        auto rel = relative(src, d.path);
        if (!rel) return "prefix not found";
        Status made = s.ops->create(join(s.partial, *rel));
        if (!made) return folder_not_made_text(made.error());
    }
    if (auto bad = copy_files(s, list, progress, hook)) return bad;
    result.copy_ms = platform::elapsed_ms(copy_start);

    progress.phase.store(2, std::memory_order_relaxed);
    progress.bytes_done.store(0, std::memory_order_relaxed);
    const uint64_t check_start = platform::monotonic_ns();
    // The flush on a thread of its own, where the limits leave room for one; else after the
    // check. A crew that ends with its job still running waits for it.
    Status written;
    crew::Crew writing("qmk-flush", 2);
    writing.start([&] { written = flush.flush(); });
    // A disk of this machine lists the numbers its files have.
    std::optional<std::string> bad =
        verify_all(progress, src, s.src.shown, s.partial, list, watch_sees_all(s.src_mount),
                   watch_sees_all(platform::mount_of(s.partial)));
    result.verify_ms = platform::elapsed_ms(check_start);
    if (!bad && meanwhile) meanwhile();
    writing.finish();
    if (bad) return bad;
    if (!written) return unflushed_text(written.error());
    return std::nullopt;
}

// The folders on the kernel's way to `path` (a folder above that cannot be read counts as one
// that lets nobody in); the target's, whose folders cannot be read, as letting everybody in.
std::vector<platform::FolderRights> way_to(const std::string& path, bool source) {
    auto way = platform::rights_above(path);
    if (way) return std::move(*way);
    return source ? std::vector<platform::FolderRights>(1) : std::vector<platform::FolderRights>();
}

// Gives the moved top folder, copied with rights for its owner alone, the rights that let in
// nobody the old place kept out and keep in whom it let in (mover_access.hpp): with ACL entries
// where the target takes them. Windows judges access by the ACLs a copy inherits: nothing to do.
Status give_top_folder_rights(Switch& s) {
    auto made = platform::folder_rights(s.partial);
    if (!made && made.error().kind == ErrorKind::Unsupported) return {};
    if (!made) return std::move(made).error();
    auto source = platform::folder_rights(s.src.native);
    if (!source) return std::move(source).error();
    const AccessWays ways{way_to(s.src.native, true), *source, way_to(s.partial, false),
                          as_copied(*source, *made)};
    s.access = top_folder_rights(ways, true);
    Status given = platform::set_rights(s.partial, s.access.rights);
    if (given || given.error().kind != ErrorKind::Unsupported) return given;
    s.access = top_folder_rights(ways, false);
    return platform::set_rights(s.partial, s.access.rights);
}

// The copy's folders get their rights and times once nothing more is written into them
// (deepest first, the partial folder itself last, after its mark is gone), and the whole copy
// is written to disk before anything of the source is renamed.
std::optional<std::string> finish_copy(Switch& s, const FileList& list,
                                       platform::VolumeFlush& flush, MoveResult& result) {
    Status unmarked = s.ops->remove(join(s.partial, MARK_NAME));
    if (!unmarked) return folder_not_made_text(unmarked.error());
    for (auto it = list.folders.rbegin(); it != list.folders.rend(); ++it) {
        auto rel = relative(s.src.native, it->path);
        if (!rel) return "prefix not found";
        // The access time read before the walk listed the folder, which a listing that could
        // not keep it (of another user's folder) changed since. A snapshot's placeholder of a
        // subvolume has none of its own.
        const bool timeless = it->mtime_ns == 0 && it->ctime_ns == 0;
        Status a = platform::copy_folder_attributes(
            it->path, join(s.partial, *rel), &s.attributes_left,
            timeless ? std::nullopt : std::optional<int64_t>(it->atime_ns));
        if (!a) return copy_fault_text(*s.ops, it->path, s.src.shown, *rel, a.error());
    }
    // With no rights for the group and others until it has its own: nobody the old place kept
    // out may open it meanwhile.
    constexpr uint32_t GROUP_AND_OTHERS = 077;
    Status a = platform::copy_folder_attributes(s.src.native, s.partial, &s.attributes_left,
                                                s.src_atime_ns, GROUP_AND_OTHERS);
    if (a) a = give_top_folder_rights(s);
    if (!a) return copy_failed_text(".", a.error());
    const uint64_t t0 = platform::monotonic_ns();
    Status flushed = flush.flush();
    result.flush_ms = platform::elapsed_ms(t0);
    if (!flushed) return unflushed_text(flushed.error());
    return std::nullopt;
}

}  // namespace

// The copy in the partial folder (made, with its mark): copied, checked and on disk. A message
// when it failed (the partial folder is then removed again by the caller). The handle that
// flushes it is closed again when this returns: no descriptor more than needed is held while
// the old copy is removed.
std::optional<std::string> make_checked_copy(Switch& s, const FileList& list, Progress& progress,
                                             const std::function<Hook(uint64_t)>& hook,
                                             uint64_t copy_start,
                                             const std::function<void()>& meanwhile,
                                             MoveResult& result) {
    Status marked = platform::write_new_file(join(s.partial, MARK_NAME), MARK_TEXT);
    if (!marked) return folder_not_made_text(marked.error());
    auto flush = platform::VolumeFlush::open(s.partial);
    if (!flush) return folder_not_made_text(flush.error());
    if (auto bad = build_copy(s, list, progress, hook, copy_start, *flush, meanwhile, result))
        return bad;
    return finish_copy(s, list, *flush, result);
}

Result<blake3::Digest> hash_file(const std::string& path) {
    auto file = platform::ReadHandle::open(path);
    if (!file) return std::move(file).error();
    return digest_whole(*file);
}

std::optional<std::string> verify_file(const std::atomic<bool>& cancel,
                                       std::atomic<uint64_t>& bytes_done, const std::string& source,
                                       const std::string& copy, const FileEntry& entry) {
    auto bad = check_copy(cancel, bytes_done, source, source, copy, entry);
    if (!bad) return std::nullopt;
    return std::move(bad->message);
}

}  // namespace qmk::mover
