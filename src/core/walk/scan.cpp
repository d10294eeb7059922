#include "core/walk/scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "core/common/workpool.hpp"
#include "core/common/wtf8.hpp"
#include "core/tree/filetypes.hpp"
#include "core/tree/treebuild.hpp"
#include "core/walk/scan_store.hpp"
#include "core/walk/sys.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/pages.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::scan {

using tree::flag::DIR;
using tree::flag::PENDING;
using tree::flag::UNREADABLE;

bool take_slot(Pacing& p, uint64_t now_ns, uint64_t& slot_ns) {
    const uint64_t slot = std::max(now_ns, p.next_ns);
    if (slot > UINT64_MAX - p.interval_ns) return false;
    p.next_ns = slot + p.interval_ns;
    slot_ns = slot;
    return true;
}

// ---------------------------------------------------------------------------
// The walk

namespace {

constexpr std::string_view NOT_A_FOLDER = "不是資料夾";

// A folder's bookkeeping while its subtree is walked lives in its own node, in two fields that
// settling the folder fills afterwards, so that a walk keeps nothing per waiting folder: `dirs`
// counts the holds on the folder (its own job's, and one for each subfolder job pushed and not
// done), and `alloc` points to the file bytes per category that the subfolders done so far
// found below it, made when the first of them found any. Both are reached inside a section of
// the store (the nodes may move between sections).
std::atomic_ref<uint32_t> holds_of(Node& n) { return std::atomic_ref<uint32_t>(n.dirs); }
std::atomic_ref<uint64_t> below_of(Node& n) { return std::atomic_ref<uint64_t>(n.alloc); }

// File bytes per category below a folder, summed by its subfolders as each is done.
struct Below {
    std::array<std::atomic<uint64_t>, 10> bytes{};
    Below* next_free = nullptr;
};

// Each worker's spare records: those its settling let go of, taken again as folders need them,
// so a walk makes about as many as it has folders waiting at once with bytes found below.
class BelowPool {
  public:
    // At least one record spare: a worker's settling of a chain of folders takes at most one
    // before it gives one back. Throws std::bad_alloc.
    void keep_one() {
        if (free_ != nullptr) return;
        blocks_.push_back(std::make_unique<Below[]>(BLOCK));
        for (std::size_t i = 0; i < BLOCK; ++i) give(&blocks_.back()[i]);
    }
    Below* take() noexcept {
        Below* b = free_;
        if (b == nullptr) return nullptr;
        free_ = b->next_free;
        for (auto& x : b->bytes) x.store(0, std::memory_order_relaxed);
        return b;
    }
    void give(Below* b) noexcept {
        b->next_free = free_;
        free_ = b;
    }

  private:
    static constexpr std::size_t BLOCK = 64;
    std::vector<std::unique_ptr<Below[]>> blocks_;
    Below* free_ = nullptr;
};

struct Job {
    uint32_t id = 0;
    std::string path;  // native path of the folder
    bool generated = false;
    platform::DirRef parent;  // what the parent's listing left to open this folder by
    uint32_t name_len = 0;    // of the last component of `path`
    uint64_t dev = 0;         // the identity the parent's listing saw
    uint64_t ino = 0;
};

using Pool = workpool::Pool<Job>;

// The listings that hold folders open, for one that finds no descriptor free: it waits until
// another ends (a descriptor may be free then) and tries again. One that finds none while no
// other listing was open at any time from its start to its end is short of descriptors even
// alone. A single word holds both counts, so that a listing's start and its end are one step
// each: the listings open in its low half, those ended in its high half.
class Openers {
  public:
    using Mark = uint64_t;  // the word as a listing found it

    Mark begin() noexcept { return word_.fetch_add(1); }

    // Ends the listing begun at `began`; true when no other was open at any time meanwhile.
    // `left` is set to the word as this end left it.
    bool end(Mark began, Mark& left) noexcept {
        const uint64_t was = word_.fetch_add(ENDED - 1);
        left = was + ENDED - 1;
        if (waiting_.load() != 0) {
            std::lock_guard<std::mutex> lk(m_);
            cv_.notify_all();
        }
        return (began & OPEN) == 0 && was == began + 1;
    }

    // Waits until a listing ends after the caller's own end left the word at `left`, or none
    // is open any more, or the walk stops.
    void wait_for_an_end(Mark left, const std::atomic<bool>& stop) {
        waiting_.fetch_add(1);
        {
            std::unique_lock<std::mutex> lk(m_);
            const auto moved = [&] {
                const uint64_t now = word_.load();
                return (now >> 32) != (left >> 32) || (now & OPEN) == 0 || stop.load();
            };
            // The time-out only lets a stop be seen: every end wakes the waiters.
            while (!cv_.wait_for(lk, std::chrono::milliseconds(10), moved)) {
            }
        }
        waiting_.fetch_sub(1);
    }

    // Held by a listing while it tries again: those short of a descriptor try one at a time,
    // so that each of them finds itself alone once the others are done.
    std::mutex& turn() { return turn_; }

  private:
    static constexpr uint64_t ENDED = uint64_t{1} << 32;
    static constexpr uint64_t OPEN = ENDED - 1;
    std::atomic<uint64_t> word_{0};
    std::atomic<unsigned> waiting_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::mutex turn_;
};

class Walker {
  public:
    // `no_memory` is the error the walk ends with when memory runs out, made before it starts:
    // the way out of a failed allocation allocates nothing.
    Walker(ScanState& st, platform::DirLister& lister, Store& store, Error& no_memory)
        : st_(st), lister_(lister), store_(store), no_memory_(no_memory) {}

    void set_root(const NtPath& root) {
        if (root.nt.empty()) return;
        windows_root_ = root.text;
        native_root_ = root.native;
    }

    // The exclusions and the pacing as the walk starts: set before it, never changed while it
    // runs, so the jobs read them without a lock.
    void set_rules(std::shared_ptr<const exclude::Matcher> matcher, bool paced) {
        matcher_ = std::move(matcher);
        paced_ = paced;
    }

    // Folders the handles of the walk may keep open, the root's among them (0: as the lister
    // likes); told to the lister with the root.
    void set_keep_open(std::size_t n) { keep_open_ = n; }

    void set_pool(Pool* p, std::size_t threads) {
        pool_ = p;
        batches_.clear();
        for (std::size_t i = 0; i < threads; ++i) batches_.push_back(std::make_unique<PerThread>());
    }

    void walk_directory(Job&& job, unsigned worker) noexcept {
        try {
            walk(std::move(job), worker);
        } catch (const std::bad_alloc&) {
            run_out_of_memory();
        } catch (const std::exception& e) {
            try {
                fail(std::string("the walk stopped: ") + e.what());
            } catch (const std::bad_alloc&) {
                run_out_of_memory();
            }
        }
    }

    /// The error that stopped the walk, if one did (handed over once).
    std::optional<Error> take_fatal() {
        std::lock_guard<std::mutex> lk(fatal_m_);
        if (out_of_memory_) return std::move(no_memory_);
        return std::exchange(fatal_, std::nullopt);
    }

    uint64_t batches() const { return batches_done_.load(); }

    /// True once the root's subtree is done: every folder settled.
    bool settled() const { return root_settled_.load(); }

  private:
    struct PerThread {
        DirBatch batch;
        uint64_t handled = 0;
        BelowPool below;
    };

    // Lets go of one hold on folder `id`; the worker that lets go of the last one settles the
    // folder, then lets go of the folder above, and so on up while it is the last.
    void let_go(uint32_t id, unsigned worker) noexcept {
        PerThread& t = *batches_[worker];
        while (id != tree::NONE) {
            Store::Section arrays(store_);
            if (holds_of(store_.node(id)).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            const tree::CategoryBytes bytes = settle(id, t.below);
            const uint32_t up = store_.node(id).parent;
            if (up == tree::NONE) {
                root_settled_.store(true);
                return;
            }
            add_below(store_.node(up), bytes, t.below);
            id = up;
        }
    }

    // Gives back `n` holds on folder `id` that subfolders left out or not pushed took; its own
    // job's hold stays, so this never lets go of the last.
    void release_holds(uint32_t id, std::size_t n) {
        Store::Section arrays(store_);
        holds_of(store_.node(id)).fetch_sub(static_cast<uint32_t>(n), std::memory_order_relaxed);
    }

    // Adds a settled subfolder's file bytes per category to the folder above it.
    void add_below(Node& up, const tree::CategoryBytes& bytes, BelowPool& spare) noexcept {
        if (std::all_of(bytes.bytes.begin(), bytes.bytes.end(), [](uint64_t b) { return b == 0; }))
            return;
        std::atomic_ref<uint64_t> at = below_of(up);
        uint64_t p = at.load(std::memory_order_acquire);
        if (p == 0) {
            Below* fresh = spare.take();
            if (fresh == nullptr) {
                // Only a job that could not keep a record spare settles without one: the walk
                // is stopping for want of memory already.
                run_out_of_memory();
                return;
            }
            const auto fresh_p = std::bit_cast<uint64_t>(fresh);
            if (at.compare_exchange_strong(p, fresh_p, std::memory_order_acq_rel)) {
                p = fresh_p;
            } else {
                spare.give(fresh);
            }
        }
        Below* below = std::bit_cast<Below*>(p);
        for (std::size_t c = 0; c < bytes.bytes.size(); ++c)
            if (bytes.bytes[c] != 0)
                below->bytes[c].fetch_add(bytes.bytes[c], std::memory_order_relaxed);
    }

    // A folder whose subtree is done: its totals summed from its children (every subfolder's
    // are final), its children's range of the size order sorted, its category chosen. Returns
    // the file bytes per category below it; its record of them goes back to `spare`.
    tree::CategoryBytes settle(uint32_t id, BelowPool& spare) noexcept {
        Node* nodes = store_.nodes();
        Node& self = nodes[id];
        tree::CategoryBytes bytes;
        if (Below* below = std::bit_cast<Below*>(self.alloc)) {
            for (std::size_t c = 0; c < bytes.bytes.size(); ++c)
                bytes.bytes[c] = below->bytes[c].load(std::memory_order_relaxed);
            spare.give(below);
        }
        self.alloc = 0;
        self.dirs = 0;
        if (self.first_child != tree::NONE) {
            const uint32_t first = self.first_child;
            for (uint32_t c = first; c < first + self.child_count; ++c) {
                const Node& child = nodes[c];
                treebuild::add_child_totals(self, child);
                if (!child.is_dir()) bytes.add_file(child);
            }
            uint32_t* order = store_.order() + first;
            for (uint32_t k = 0; k < self.child_count; ++k) order[k] = first + k;
            if (self.child_count >= 2) tree::sort_by_size(nodes, order, self.child_count);
        }
        self.typ = bytes.folder_typ();
        return bytes;
    }

    void fail(std::string msg) { fail(Error::other(std::move(msg))); }

    // The walk's one error for a folder it found no descriptor to open, `e` the listing's.
    static Error no_descriptors(const Error& e) {
        return Error::other(std::string(NO_DESCRIPTORS))
            .with_code(wincode::TOO_MANY_OPEN_FILES)
            .with_errno(e.sys_errno);
    }

    // Memory ran out: the walk stops with `no_memory_`, and nothing is allocated on the way.
    void run_out_of_memory() noexcept {
        {
            std::lock_guard<std::mutex> lk(fatal_m_);
            out_of_memory_ = true;
        }
        st_.stop.store(true);
    }

    void fail(Error e) {
        {
            std::lock_guard<std::mutex> lk(fatal_m_);
            if (!fatal_) fatal_ = std::move(e);
        }
        st_.stop.store(true);
    }

    void pace() {
        if (!paced_) return;
        uint64_t slot = 0;
        bool paced = false;
        {
            auto p = st_.pacing.lock();
            if (p->has_value()) {
                paced = true;
                if (!take_slot(**p, platform::monotonic_ns(), slot)) {
                    fail("the pacing clock would overflow");
                    return;
                }
            }
        }
        if (!paced) return;
        const uint64_t before = platform::monotonic_ns();
        if (slot <= before) return;
        for (uint64_t now = before; now < slot; now = platform::monotonic_ns())
            std::this_thread::sleep_for(std::chrono::nanoseconds(slot - now));
        st_.throttled_us.fetch_add((slot - before) / 1000);
    }

    void publish_progress(PerThread& t, std::string_view path) {
        if (t.handled++ % 16 != 0) return;
        if (auto cp = st_.current_path.try_lock()) **cp = wtf8::to_utf8_lossy(compared_path(path));
    }

    // The path as the tree names it: a drive root's native mount folder is
    // shown and matched as the drive's text ("X:\dir\sub").
    std::string compared_path(std::string_view native) const {
        if (windows_root_.empty()) return std::string(native);
        std::string out = windows_root_;
        std::string_view rest = native.substr(std::min(native.size(), native_root_.size()));
        for (char c : rest) {
            if (c == '/') {
                if (!out.empty() && out.back() == '\\') continue;
                out += '\\';
            } else {
                out += c;
            }
        }
        return out;
    }

    // Writes folder `id`'s listing into the tree, its children from `base` on; false when the
    // tree cannot hold them (the walk stops: a tree the walk cannot hold whole is no tree).
    bool store_listing(uint32_t id, const DirBatch& b, bool ok, uint32_t& base) {
        uint32_t name_base = 0;
        if (!b.nodes.empty()) {
            switch (store_.take(b.nodes.size(), b.names.size(), base, name_base)) {
                case Store::Taken::Ok:
                    break;
                case Store::Taken::NoMemory:
                    run_out_of_memory();
                    return false;
                case Store::Taken::TooMany:
                    fail(Error::other(std::string(TOO_MANY_ENTRIES)));
                    return false;
            }
        }
        Store::Section arrays(store_);
        store_.write_nodes(base, b.nodes, name_base, id);
        store_.write_names(name_base, b.names);
        Node& self = store_.node(id);
        self.flags &= static_cast<uint16_t>(~PENDING);
        if (!ok) {
            self.flags |= UNREADABLE;
            st_.errors.fetch_add(1);
        }
        if (!b.nodes.empty()) {
            self.first_child = base;
            self.child_count = static_cast<uint32_t>(b.nodes.size());
        }
        // Each subfolder to enter holds its own job's hold from the start, and one on this
        // folder until it is done (those left out give theirs back).
        for (const SubdirEntry& s : b.subdirs) store_.node(base + s.index).dirs = 1;
        holds_of(self).fetch_add(static_cast<uint32_t>(b.subdirs.size()),
                                 std::memory_order_relaxed);
        return true;
    }

    // Lists the folder at `place` into `b` (see `Openers`): a listing that finds no descriptor
    // free while other listings are open waits for one of them to end and tries again. It
    // fails for want of descriptors only where it found none with no other listing open, or
    // where the walk stopped meanwhile. The parent's handle goes with the listing's end: its
    // descriptor may close once its last child is open.
    Status list_folder(platform::DirPlace& place, DirBatch& b, bool generated,
                       platform::DirRef& self_ref) {
        std::unique_lock<std::mutex> turn(openers_.turn(), std::defer_lock);
        for (;;) {
            const Openers::Mark began = openers_.begin();
            Status listed = read_directory(lister_, place, b, generated, &self_ref);
            const bool short_of_one = !listed && platform::out_of_descriptors(listed.error());
            if (!short_of_one) place.parent.reset();
            Openers::Mark left = 0;
            const bool alone = openers_.end(began, left);
            if (short_of_one && !alone && !st_.stop.load()) {
                if (!turn.owns_lock()) turn.lock();
                openers_.wait_for_an_end(left, st_.stop);
            }
            if (!short_of_one || alone || st_.stop.load()) {
                place.parent.reset();
                return listed;
            }
            b.clear();
            self_ref.reset();
        }
    }

    void walk(Job&& job, unsigned worker) {
        PerThread& t = *batches_[worker];
        // The folder is let go of however the job ends: a stopped walk leaves it unlisted,
        // a failure that stops the walk part-way still counts it done.
        struct LetGo {
            Walker& w;
            uint32_t id;
            unsigned worker;
            ~LetGo() { w.let_go(id, worker); }
        } let_go_at_end{*this, job.id, worker};
        t.below.keep_one();

        if (st_.stop.load()) return;
        pace();
        if (st_.stop.load()) return;
        st_.requests.fetch_add(1);

        DirBatch& b = t.batch;
        b.clear();
        platform::DirPlace place;
        place.path = job.path;
        place.root = job.id == 0;
        place.parent = std::move(job.parent);
        place.name = std::string_view(job.path).substr(job.path.size() - job.name_len);
        place.dev = job.dev;
        place.ino = job.ino;
        place.keep_open = job.id == 0 ? keep_open_ : 0;
        platform::DirRef self_ref;
        Status listed = list_folder(place, b, job.generated, self_ref);
        if (!listed && platform::out_of_resources(listed.error())) {
            // Out of memory, or of descriptors with none to come free: the folder is not
            // unreadable, the walk cannot go on, and a partial tree must not pass for the whole.
            // A walk stopped while the listing waited for a descriptor leaves the folder unlisted.
            if (listed.error().sys_errno == ENOMEM) {
                run_out_of_memory();
            } else if (!platform::out_of_descriptors(listed.error())) {
                fail(std::move(listed).error());
            } else if (!st_.stop.load()) {
                fail(no_descriptors(listed.error()));
            }
            return;
        }
        bool ok = listed.has_value();
        publish_progress(t, job.path);
        if (job.generated) {
            for (auto& s : b.subdirs) s.generated = true;
        } else {
            mark_generated(b);
        }

        uint32_t base = 0;
        if (!store_listing(job.id, b, ok, base)) return;
        // Folder totals are summed as each subtree is done.
        batches_done_.fetch_add(1);

        st_.files.fetch_add(b.files);
        st_.dirs.fetch_add(b.dirs);
        st_.bytes.fetch_add(b.size);
        st_.alloc.fetch_add(b.alloc);

        const exclude::Matcher* matcher = matcher_.get();
        std::size_t left_out_count = 0;
        for (std::size_t k = 0; k < b.subdirs.size(); ++k) {
            const SubdirEntry& s = b.subdirs[k];
            const uint32_t id = base + s.index;
            std::string path;
            path.reserve(job.path.size() + 1 + s.name_len);
            path = job.path;
            if (path.empty() || path.back() != '/') path += '/';
            path += b.sub_name(s);
            if (matcher && matcher->is_excluded(b.sub_name(s), compared_path(path))) {
                // Left empty: no category, even below generated output.
                {
                    Store::Section arrays(store_);
                    Node& left_out = store_.node(id);
                    left_out.flags &= static_cast<uint16_t>(~PENDING);
                    left_out.typ = 0;
                    left_out.dirs = 0;
                }
                ++left_out_count;
                {
                    auto tr = st_.tree.lock();
                    tr->excluded.insert(id);
                }
                st_.excluded_count.fetch_add(1);
                continue;
            }
            try {
                pool_->push(worker, Job{id, std::move(path), s.generated, self_ref, s.name_len,
                                        s.dev, s.ino});
            } catch (...) {
                // The walk stops; the subfolders not pushed give back their holds.
                release_holds(job.id, left_out_count + b.subdirs.size() - k);
                throw;
            }
        }
        if (left_out_count != 0) release_holds(job.id, left_out_count);
    }

    ScanState& st_;
    platform::DirLister& lister_;
    Store& store_;
    Error& no_memory_;
    bool out_of_memory_ = false;  // under `fatal_m_`
    Pool* pool_ = nullptr;
    std::vector<std::unique_ptr<PerThread>> batches_;
    std::atomic<uint64_t> batches_done_{0};
    std::atomic<bool> root_settled_{false};
    std::mutex fatal_m_;
    std::optional<Error> fatal_;
    std::shared_ptr<const exclude::Matcher> matcher_;
    bool paced_ = false;
    std::size_t keep_open_ = 0;
    Openers openers_;
    std::string windows_root_;  // empty for a POSIX root
    std::string native_root_;
};

}  // namespace

std::size_t pool_threads(std::size_t option, unsigned processors, std::string_view storage) {
    if (processors == 0) processors = 4;
    std::size_t n = option;
    if (n == 0) n = storage == "hdd" ? std::min<unsigned>(processors, 4) : processors;
    return std::min(n, MAX_THREADS);
}

Result<Prepared> prepare(std::string_view root, platform::DirLister& lister) {
    auto nt = nt_path(root);
    if (!nt) return std::move(nt).error();
    if (nt->native.empty()) {
        // A drive letter the drive table does not name is an invalid drive.
        const bool drive = nt->text.size() >= 2 && nt->text[1] == ':';
        return Error::not_found("no mounted volume of this machine holds " + nt->text)
            .with_code(drive ? platform::INVALID_DRIVE_CODE : wincode::PATH_NOT_FOUND);
    }
    if (nt->text.size() > tree::MAX_NAME_LEN)
        return Error::invalid_input("the folder path is longer than 1023 bytes")
            .with_code(wincode::FILENAME_EXCED_RANGE);
    auto facts = lister.facts(nt->native);
    if (!facts) return std::move(facts).error();
    // A root given as a link to a folder is followed (the tree keeps the text as given);
    // links below it never are.
    if (!facts->is_dir) return Error::invalid_input(std::string(NOT_A_FOLDER));
    auto t = Tree::with_root(nt->text, DIR | PENDING, clamp_mtime(facts->mtime), 1);
    if (!t) return std::move(t).error();
    auto st = std::make_shared<ScanState>();
    st->root = wtf8::to_utf8_lossy(nt->text);
    *st->tree.lock() = std::move(*t);
    st->started_ns = platform::monotonic_ns();
    return Prepared{std::move(st), std::move(*nt)};
}

namespace {

// What a worker takes beside its stack: its batch, its jobs' paths, the allocator's caches.
constexpr uint64_t HEAP_PER_THREAD = uint64_t{4} << 20;
// What the heap keeps at least, beside the workers' share; and a quarter of the address space
// left goes to it when that is more.
constexpr uint64_t HEAP_LEAST = uint64_t{32} << 20;
// Address space a room takes beyond its values: alignment to a large page, and the part of the
// room before its values (see bigarray).
constexpr uint64_t ROOM_SLACK = uint64_t{3} * (platform::LARGE_PAGE_BYTES * 2);

// How a limit on the address space is shared before the walk: workers whose stacks and heap
// share take at most half of what is left (one at least), and heaps of the allocator's own for
// them only where an eighth of what is left holds each twice over (the allocator maps twice a
// heap's room to make one). A worker that finds no heap it may make shares the main heap; one
// that the allocator lets make a heap it has no room for would make each allocation a mapping
// of its own, and a walk many times slower. Without a limit nothing is held back.
struct Shares {
    std::size_t workers = 0;
    std::size_t heaps = 0;  // the allocator's, the main heap among them; 0: as it likes
};

Shares shares_of(std::size_t threads) {
    const std::optional<uint64_t> left = platform::address_space_left();
    if (!left) return {threads, 0};
    Shares s;
    const uint64_t each = platform::thread_stack_bytes() + HEAP_PER_THREAD;
    s.workers = static_cast<std::size_t>(std::clamp<uint64_t>(*left / 2 / each, 1, threads));
    const uint64_t heap_room = 2 * uint64_t{platform::thread_heap_bytes()};
    const uint64_t more = heap_room == 0 ? 0 : *left / 8 / heap_room;
    s.heaps = 1 + static_cast<std::size_t>(std::min<uint64_t>(more, s.workers));
    return s;
}

// Address space the tree's rooms may take: all they want where the process has no limit on it,
// else what the limit leaves after the heap, the stacks and heap share of the workers and the
// heaps the allocator may make for them.
uint64_t room_budget(const Shares& s) {
    const std::optional<uint64_t> left = platform::address_space_left();
    if (!left) return UINT64_MAX;
    const uint64_t stacks = s.workers * (platform::thread_stack_bytes() + HEAP_PER_THREAD);
    const uint64_t heaps = s.heaps <= 1 ? 0 : s.heaps * uint64_t{platform::thread_heap_bytes()};
    const uint64_t heap = std::max(HEAP_LEAST, *left / 4) + stacks + heaps + ROOM_SLACK;
    return *left > heap ? *left - heap : 0;
}

// Descriptors a listing holds at most (see `platform::DirLister::list_in`): its folder's, and
// on the way there the one it steps from where its parent's handle keeps none.
constexpr uint64_t FDS_PER_LISTING = 2;
// Folders the handles of a walk keep open at most, the root's among them.
constexpr uint64_t KEPT_AT_MOST = 512;

// How the descriptors a limit on them leaves are shared before the walk, counted against
// those the process holds now: the root's handle keeps its own, the workers listing at once
// take two each (one worker at least: where even its two are not there, the walk finds out
// and says so), and the handles of folders waiting to be walked keep a quarter of what is left
// after them. Without a limit nothing is held back (`kept` 0: as the lister likes).
struct DescriptorShares {
    std::size_t workers = 0;
    std::size_t kept = 0;
};

DescriptorShares descriptor_shares(std::size_t threads) {
    const std::optional<uint64_t> left = platform::descriptors_left();
    if (!left) return {threads, 0};
    const uint64_t after_root = *left > 0 ? *left - 1 : 0;
    DescriptorShares s;
    s.workers = static_cast<std::size_t>(
        std::clamp<uint64_t>(after_root / FDS_PER_LISTING, 1, std::max<std::size_t>(threads, 1)));
    const uint64_t listing = s.workers * FDS_PER_LISTING;
    const uint64_t spare = after_root > listing ? after_root - listing : 0;
    s.kept = 1 + static_cast<std::size_t>(std::min(spare / 4, KEPT_AT_MOST - 1));
    return s;
}

// Starts the walk's workers, as many of `s.workers` as the system allows.
Status start_workers(Pool& pool, const Shares& s) {
    if (s.heaps != 0) platform::limit_thread_heaps(s.heaps);
    return pool.start_up_to(s.workers);
}

Result<ScanStats> run_walk(const std::shared_ptr<ScanState>& state, const NtPath& root,
                           const ScanOptions& options, platform::DirLister& lister,
                           Error& no_memory) {
    ScanState& st = *state;
    const std::string storage = sys::storage_kind(root.nt.empty() ? root.native : root.text);
    // No more workers than the descriptors left let list at once.
    const DescriptorShares fds =
        descriptor_shares(pool_threads(options.threads, platform::processor_count(), storage));
    const std::size_t threads = fds.workers;

    *st.exclude.lock() = options.exclude && options.exclude->any() ? options.exclude : nullptr;
    if (options.rate_limit != 0) {
        const double interval = 1e9 / static_cast<double>(options.rate_limit);
        *st.pacing.lock() = Pacing{platform::monotonic_ns(), static_cast<uint64_t>(interval)};
    }

    const Shares shares = shares_of(threads);
    Status pinned = Store::pin(*st.tree.lock(), room_budget(shares));
    if (!pinned) {
        st.done.store(true);
        if (platform::for_want_of_memory(pinned.error())) return std::move(no_memory);
        return pinned.error();
    }
    Store store(*st.tree.lock());

    Walker walker(st, lister, store, no_memory);
    walker.set_root(root);
    walker.set_rules(*st.exclude.lock(), st.pacing.lock()->has_value());
    walker.set_keep_open(fds.kept);
    std::size_t workers = 0;
    {
        // The workers end with the walk: what they hold goes back before the tree is finished.
        Pool pool([&walker](Job&& j, unsigned w) { walker.walk_directory(std::move(j), w); },
                  workpool::Options{"scan", options.low_priority});
        if (Status started = start_workers(pool, shares); !started) {
            st.done.store(true);
            if (platform::for_want_of_memory(started.error())) return std::move(no_memory);
            return started.error();
        }
        workers = pool.size();
        walker.set_pool(&pool, workers);
        Job first;
        first.path = root.native;
        store.node(0).dirs = 1;  // the root's job's hold
        pool.push(0, std::move(first));
        pool.wait();
    }
    std::optional<Error> fatal = walker.take_fatal();

    // A walk that failed goes out allocating nothing more: memory may be what it lacked.
    const bool stopped = st.stop.load();
    if (!fatal && st.errors.load() > 0) {
        auto f = lister.facts(root.native);
        if (!f || !f->is_dir) st.root_lost.store(true);
    }

    // Every folder was settled as its subtree was done, the root last: the tree is finished
    // but for its size and the extension texts. A walk that failed part-way keeps what it
    // listed, without a size order.
    const bool settled = walker.settled();
    {
        auto t = st.tree.lock();
        store.close(*t, settled);
        t->order_valid = settled;
        t->generation += walker.batches() + (settled ? 1 : 0);
        if (!fatal) t->type_exts = ExtRegistry::init().snapshot();
    }
    if (!settled && !fatal) fatal = Error::other("the walk left folders unsettled");

    const int64_t elapsed_ns = static_cast<int64_t>(platform::monotonic_ns() - st.started_ns);
    const double elapsed_s = elapsed_ns > 0 ? static_cast<double>(elapsed_ns) / 1e9 : 0.0;
    const double us = elapsed_s * 1e6;
    st.elapsed_us.store(us >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(us));
    st.done.store(true);

    if (fatal) return std::move(*fatal);

    ScanStats s;
    s.root = st.root;
    s.storage = storage;
    {
        auto t = st.tree.lock();
        const Node& r = t->node(0);
        s.files = r.files;
        s.dirs = r.dirs;
        s.bytes = r.size;
        s.alloc = r.alloc;
        s.nodes = t->nodes.size();
        s.index_bytes = t->nodes.capacity() * sizeof(Node) + t->name_arena.capacity() +
                        t->order.capacity() * sizeof(uint32_t);
    }
    s.errors = st.errors.load();
    s.elapsed_ms = elapsed_s * 1000.0;
    s.threads = workers;
    s.requests = st.requests.load();
    s.requests_per_sec = static_cast<double>(s.requests) / std::max(elapsed_s, 0.000001);
    s.throttled_ms = static_cast<double>(st.throttled_us.load()) / 1000.0;
    s.stopped = stopped;
    return s;
}

Error no_memory_error() {
    return Error::other(std::string(NO_MEMORY))
        .with_code(wincode::NOT_ENOUGH_MEMORY)
        .with_errno(ENOMEM);
}

}  // namespace

Result<ScanStats> run(const std::shared_ptr<ScanState>& state, const NtPath& root,
                      const ScanOptions& options, platform::DirLister& lister) {
    // Made while memory is there: a walk that runs out ends with it, allocating nothing more.
    Error no_memory = no_memory_error();
    try {
        return run_walk(state, root, options, lister, no_memory);
    } catch (const std::bad_alloc&) {
        // Memory ran out outside a folder's job (the jobs catch their own).
        state->done.store(true);
        return no_memory;
    } catch (const std::exception& e) {
        state->done.store(true);
        return Error::other(std::string("the walk stopped: ") + e.what());
    }
}

Result<ScanResult> scan(std::string_view root, const ScanOptions& options,
                        platform::DirLister& lister) {
    auto p = prepare(root, lister);
    if (!p) return std::move(p).error();
    auto stats = run(p->state, p->root, options, lister);
    if (!stats) return std::move(stats).error();
    return ScanResult{std::move(p->state), std::move(*stats)};
}

}  // namespace qmk::scan
