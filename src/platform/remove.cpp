// The parts of removal that both backends share: the gate's refusal, the guard of the test jail,
// the display paths of a listing, the folders a descent holds, the checks a
// tree's removal makes while it runs, a tree's moves, the acts of the native
// remover, and the order in which a whole tree goes.
#include "platform/remove.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/mounttable.hpp"
#include "platform/pathtext.hpp"
#include "platform/places_internal.hpp"

namespace qmk::platform {
namespace {

std::atomic<RemovalGuard> g_guard{nullptr};

// Descriptors held by all descents together.
std::atomic<long> g_held{0};

// Folders opened by descents on their way, since the process started.
std::atomic<uint64_t> g_steps{0};

constexpr std::string_view REFUSED = ": refused: ";
constexpr std::string_view NOT_LEASED = ": another user's file, not to be leased";

}  // namespace

Error refusal_error(std::string_view path, Place p) {
    return Error::invalid_input(std::string(path) + std::string(REFUSED) +
                                std::string(place_text(p)))
        .with_code(wincode::ACCESS_DENIED);
}

Error not_leased_error(std::string_view path) {
    return Error::io(std::string(path) + std::string(NOT_LEASED)).with_code(wincode::ACCESS_DENIED);
}

bool is_not_leased(const Error& e) {
    return e.kind == ErrorKind::Io && e.code == wincode::ACCESS_DENIED &&
           e.message.ends_with(NOT_LEASED);
}

std::optional<Place> refused_place(const Error& e) {
    if (e.kind != ErrorKind::InvalidInput || e.code != wincode::ACCESS_DENIED) return std::nullopt;
    const size_t at = e.message.rfind(REFUSED);
    if (at == std::string::npos) return std::nullopt;
    const std::string_view text = std::string_view(e.message).substr(at + REFUSED.size());
    for (auto p = static_cast<uint8_t>(Place::None); p <= static_cast<uint8_t>(Place::Shared); ++p)
        if (place_text(static_cast<Place>(p)) == text) return static_cast<Place>(p);
    return std::nullopt;
}

void install_removal_guard(RemovalGuard guard) { g_guard.store(guard); }

RemovalGuard removal_guard() { return g_guard.load(std::memory_order_relaxed); }

std::string RemovalTree::folder_path(const TreeListing& listing, uint32_t folder) const {
    const char sep = pathstyle::separator(pathstyle::of_root(root_));
    std::vector<uint32_t> chain;
    for (uint32_t f = folder; f != 0; f = listing.folders[f].parent) chain.push_back(f);
    std::string out = root_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (out.empty() || out.back() != sep) out += sep;
        out += listing.folders[*it].name;
    }
    return out;
}

std::string RemovalTree::entry_path(const TreeListing& listing, size_t entry) const {
    const char sep = pathstyle::separator(pathstyle::of_root(root_));
    std::string out = folder_path(listing, listing.entries[entry].folder);
    if (out.empty() || out.back() != sep) out += sep;
    out += listing.entries[entry].name;
    return out;
}

Descent::Descent() : budget_(held_budget()) {}

Descent::~Descent() { cut_below(0); }

void Descent::stepped() { g_steps.fetch_add(1, std::memory_order_relaxed); }

uint64_t descent_steps() { return g_steps.load(std::memory_order_relaxed); }

const Descent::Held* Descent::held_below(uint32_t depth) const {
    auto it = std::upper_bound(path_.begin(), path_.end(), depth,
                               [](uint32_t d, const Held& h) { return d < h.depth; });
    return it == path_.end() ? nullptr : &*it;
}

uint32_t Descent::depth_of(const TreeListing& listing, uint32_t f) {
    // Every folder is listed after its parent, so one pass in index order fills them.
    if (depths_.empty()) depths_.push_back(0);
    while (depths_.size() <= f) {
        const uint32_t parent = listing.folders[depths_.size()].parent;
        depths_.push_back(depths_[parent] + 1);
    }
    return depths_[f];
}

bool Descent::holds(uint32_t f, uint32_t depth) const { return held_fd(f, depth) != -1; }

intptr_t Descent::held_fd(uint32_t f, uint32_t depth) const {
    auto it = std::lower_bound(path_.begin(), path_.end(), depth,
                               [](const Held& h, uint32_t d) { return h.depth < d; });
    return it != path_.end() && it->depth == depth && it->folder == f ? it->fd : -1;
}

void Descent::cut_below(uint32_t depth) {
    while (!path_.empty() && path_.back().depth > depth) {
        close_held(path_.back().fd);
        g_held.fetch_sub(1, std::memory_order_relaxed);
        path_.pop_back();
    }
}

void Descent::push(uint32_t f, uint32_t depth, intptr_t fd) {
    // Past the budget the older half is thinned to every other folder: a pass
    // that climbs back up a deep chain then steps down from a folder not far
    // above, and the steps between two kept folders grow only as the chain does.
    if (g_held.load(std::memory_order_relaxed) >= budget_ && path_.size() >= 4) {
        const size_t half = path_.size() / 2;
        size_t out = 0;
        for (size_t i = 0; i < path_.size(); ++i) {
            if (i < half && i % 2 == 1) {
                close_held(path_[i].fd);
                g_held.fetch_sub(1, std::memory_order_relaxed);
                continue;
            }
            path_[out++] = path_[i];
        }
        path_.resize(out);
    }
    g_held.fetch_add(1, std::memory_order_relaxed);
    path_.push_back(Held{f, depth, fd});
}

HeldFolder& HeldFolder::operator=(HeldFolder&& o) noexcept {
    if (this != &o) {
        if (fd_ != -1) close_held(fd_);
        fd_ = o.fd_;
        folder_ = o.folder_;
        o.fd_ = -1;
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (fd_ != -1) close_held(fd_);
}

void RemovalTree::adopt(TreeListing& listing, TreeListing given) const {
    if (given.folders.empty()) given.folders.emplace_back();
    given.folders.front() = listing.folders.front();
    listing = std::move(given);
    listed(listing, 1);
}

Status RemovalTree::list(TreeListing& listing, uint32_t folder) const {
    Descent descent;
    return native_remover().list(*this, listing, folder, descent);
}

Status RemovalTree::remove_folder(const TreeListing& listing, uint32_t folder) const {
    Descent descent;
    return remove_folder(listing, folder, descent);
}

struct RemovalTree::Watch {
    // The changes of the mount table seen when the tree was last judged: counted
    // before the tree was judged at first.
    std::atomic<uint64_t> seen{mount_table_changes()};
    std::atomic<bool> again{false};    // the last judgement could not be made: make it next
    std::atomic<bool> refused{false};  // `refusal` is set, for good, and no longer changes
    std::mutex lock;                   // one judgement at a time
    std::optional<Error> refusal;
    bool gated = false;    // judged by the gate: a change of the mount table judges it again
    GuardedPlaces places;  // what it was judged against, for the folders listed
};

std::shared_ptr<RemovalTree::Watch> RemovalTree::start_watch() { return std::make_shared<Watch>(); }

void RemovalTree::opened(const GuardedPlaces& places, bool gated) {
    if (!watch_) watch_ = start_watch();
    watch_->places = places;
    watch_->gated = gated;
}

Error RemovalTree::refuse(Place p) const {
    Error refusal = refusal_error(root_, p);
    // A place that could not be told now (no descriptor free for the walk up)
    // stops this act only: the next one judges again.
    if (p == Place::Unknown) {
        watch_->again.store(true, std::memory_order_relaxed);
        return refusal;
    }
    std::lock_guard hold(watch_->lock);
    if (!watch_->refused.load(std::memory_order_relaxed)) {
        watch_->refusal = std::move(refusal);
        watch_->refused.store(true, std::memory_order_release);
    }
    return *watch_->refusal;
}

Status RemovalTree::still_allowed() const {
    if (watch_ && watch_->refused.load(std::memory_order_acquire)) return *watch_->refusal;
    return {};
}

Place RemovalTree::judged_again(const TreeListing& listing) const {
    const GuardedPlaces places = guarded_places();
    auto target = change_target(root_, places);
    Place p = target ? target->place : Place::None;
    if (!is_refused(p)) p = identity_place(places, parent_fd_, root_name_, root_);
    // A folder of the tree bound or layered elsewhere since it was listed.
    for (size_t f = 1; f < listing.folders.size() && !is_refused(p); ++f)
        p = met_place(places, listing.folders[f].dev, listing.folders[f].ino, kernel_root_);
    return p;
}

Status RemovalTree::still_allowed(const TreeListing& listing, const Result<HeldFolder>& dir,
                                  size_t entries) const {
    if (!watch_) return {};
    if (Status s = still_allowed(); !s) return s;
    // Many workers ask at once: only a change takes the lock.
    const uint64_t now = mount_table_changes();
    if (watch_->gated && (now != watch_->seen.load(std::memory_order_relaxed) ||
                          watch_->again.load(std::memory_order_relaxed))) {
        std::unique_lock hold(watch_->lock);
        if (watch_->refused.load(std::memory_order_relaxed)) return *watch_->refusal;
        watch_->seen.store(now, std::memory_order_relaxed);
        watch_->again.store(false, std::memory_order_relaxed);
        const Place p = judged_again(listing);
        hold.unlock();
        if (is_refused(p)) return refuse(p);
    }
    // A folder renamed away is judged where it lies now; entries of a folder
    // that could not be held fail with that error anyway.
    if (!dir || in_place(listing, dir->folder(), dir->fd_, entries)) return {};
    const Place p = moved_place(dir->fd_);
    if (is_refused(p)) return refuse(p);
    return {};
}

void RemovalTree::listed(const TreeListing& listing, size_t from) const {
    if (!watch_ || watch_->refused.load(std::memory_order_acquire)) return;
    if (machine_of(watch_->places).shown.empty()) return;
    for (size_t f = std::max<size_t>(from, 1); f < listing.folders.size(); ++f) {
        const ListedFolder& lf = listing.folders[f];
        const Place p = met_place(watch_->places, lf.dev, lf.ino, kernel_root_);
        if (is_refused(p)) {
            (void)refuse(p);
            return;
        }
    }
}

RemovalTree::RemovalTree(RemovalTree&& o) noexcept
    : watch_(std::move(o.watch_)),
      root_(std::move(o.root_)),
      root_fd_(o.root_fd_),
      parent_fd_(o.parent_fd_),
      root_name_(std::move(o.root_name_)),
      dev_(o.dev_),
      kernel_root_(std::move(o.kernel_root_)),
      place_(std::move(o.place_)) {
    o.root_fd_ = -1;
    o.parent_fd_ = -1;
}

RemovalTree& RemovalTree::operator=(RemovalTree&& o) noexcept {
    if (this != &o) {
        if (root_fd_ != -1) close_held(root_fd_);
        if (parent_fd_ != -1) close_held(parent_fd_);
        watch_ = std::move(o.watch_);
        root_ = std::move(o.root_);
        root_fd_ = o.root_fd_;
        parent_fd_ = o.parent_fd_;
        root_name_ = std::move(o.root_name_);
        dev_ = o.dev_;
        kernel_root_ = std::move(o.kernel_root_);
        place_ = std::move(o.place_);
        o.root_fd_ = -1;
        o.parent_fd_ = -1;
    }
    return *this;
}

RemovalTree::~RemovalTree() {
    if (root_fd_ != -1) close_held(root_fd_);
    if (parent_fd_ != -1) close_held(parent_fd_);
}

namespace {

// Entries [first, last) in runs of at most RUN entries of one folder, each
// folder held once for all its runs.
template <class Run>
void by_folder(Remover& r, const RemovalTree& t, const TreeListing& listing, size_t first,
               size_t last, Run&& run) {
    Descent descent;
    size_t i = first;
    while (i < last) {
        const uint32_t f = listing.entries[i].folder;
        size_t end = i;
        while (end < last && listing.entries[end].folder == f) ++end;
        const Result<HeldFolder> dir = r.hold(t, listing, f, descent);
        for (size_t a = i; a < end; a += RUN) run(dir, a, std::min(end, a + RUN));
        i = end;
    }
}

}  // namespace

void RemovalTree::remove_entries(const TreeListing& listing, size_t first, size_t last,
                                 const Proceed& proceed, const Done& done) const {
    Remover& r = native_remover();
    by_folder(r, *this, listing, first, last,
              [&](const Result<HeldFolder>& dir, size_t a, size_t b) {
                  r.remove_entries(*this, dir, listing, a, b, proceed, done);
              });
}

void RemovalTree::check_entries(const TreeListing& listing, size_t first, size_t last,
                                const Proceed& proceed, const Done& done) const {
    by_folder(native_remover(), *this, listing, first, last,
              [&](const Result<HeldFolder>& dir, size_t a, size_t b) {
                  check_entries(dir, listing, a, b, proceed, done);
              });
}

Status RemovalTree::remove_everything(TreeListing& l, Remover& r) const {
    Status first;
    auto keep = [&](const Status& s) {
        if (!s && first) first = s;
    };
    {
        // Listing appends the folders it finds, so the loop reaches them too.
        Descent descent;
        for (uint32_t f = 0; f < l.folders.size(); ++f) keep(r.list(*this, l, f, descent));
    }
    by_folder(r, *this, l, 0, l.entries.size(),
              [&](const Result<HeldFolder>& dir, size_t a, size_t b) {
                  r.remove_entries(
                      *this, dir, l, a, b, [](size_t) { return true; },
                      [&](size_t, const Status& s) { keep(s); });
              });
    // Every folder is listed after its parent: backwards, each goes before its parent.
    Descent descent;
    for (size_t f = l.folders.size(); f-- > 0;)
        keep(r.remove_folder(*this, l, static_cast<uint32_t>(f), descent));
    return first;
}

Status remove_tree(std::string_view path) { return remove_tree(path, native_remover()); }

Status remove_tree(std::string_view path, Remover& remover) {
    TreeListing l;
    auto t = remover.open(path, l);
    if (!t) {
        if (t.error().code == wincode::DIRECTORY) return remover.remove_entry(path);
        return std::move(t).error();
    }
    return t->remove_everything(l, remover);
}

Result<RemovalTree> Remover::open(std::string_view root, TreeListing& listing) {
    auto tree = RemovalTree::open(root, listing);
    if (tree && unlink_ == Unlink::Leased) beneath_.emplace(tree->root());
    return tree;
}

Status Remover::list(const RemovalTree& tree, TreeListing& listing, uint32_t folder,
                     Descent& descent) {
    const size_t had = listing.folders.size();
    Status s = tree.list(listing, folder, descent);
    tree.listed(listing, had);
    return s;
}

Result<HeldFolder> Remover::hold(const RemovalTree& tree, const TreeListing& listing,
                                 uint32_t folder, Descent& descent) {
    return tree.hold(listing, folder, descent);
}

void Remover::remove_entries(const RemovalTree& tree, const Result<HeldFolder>& dir,
                             const TreeListing& listing, size_t first, size_t last,
                             const RemovalTree::Proceed& proceed, const RemovalTree::Done& done) {
    if (Status s = tree.still_allowed(listing, dir, last - first); !s) {
        const Result<HeldFolder> refused = std::move(s).error();
        tree.remove_entries(refused, listing, first, last, proceed, done);
        return;
    }
    tree.remove_entries(dir, listing, first, last, proceed, done, unlink_,
                        beneath_ ? &*beneath_ : nullptr, leases_);
}

void Remover::remove_names(const RemovalTree& tree, std::span<const NameIn> names,
                           const TreeListing& listing, const RemovalTree::Proceed& proceed,
                           const RemovalTree::Done& done) {
    // Each folder of the run made sure of once for all its names in the run, as a run of a
    // folder's entries is; one no longer to be acted on stands for its refusal.
    struct Folder {
        const Result<HeldFolder>* dir;
        size_t names = 0;
        std::optional<Result<HeldFolder>> refused;
    };
    std::vector<Folder> folders;
    for (const NameIn& n : names) {
        auto it = std::find_if(folders.begin(), folders.end(),
                               [&](const Folder& f) { return f.dir == n.dir; });
        if (it == folders.end()) it = folders.insert(folders.end(), Folder{n.dir, 0, std::nullopt});
        ++it->names;
    }
    for (Folder& f : folders)
        if (Status s = tree.still_allowed(listing, *f.dir, f.names); !s)
            f.refused.emplace(std::move(s).error());
    std::vector<NameIn> file;
    for (size_t i = 0; i < names.size();) {
        const ListedEntry& e = listing.entries[names[i].entry];
        file.clear();
        for (; i < names.size(); ++i) {
            const ListedEntry& x = listing.entries[names[i].entry];
            if (!file.empty() && (x.dev != e.dev || x.ino != e.ino)) break;
            NameIn n = names[i];
            for (const Folder& f : folders)
                if (f.dir == n.dir && f.refused) n.dir = &*f.refused;
            file.push_back(n);
        }
        tree.remove_names(file, listing, proceed, done, unlink_, leases_);
    }
}

bool Remover::removes_names_together() const {
    return unlink_ == Unlink::Leased && (!beneath_ || (!beneath_->any() && beneath_->known()));
}

void Remover::check_entries(const RemovalTree& tree, const Result<HeldFolder>& dir,
                            const TreeListing& listing, size_t first, size_t last,
                            const RemovalTree::Proceed& proceed, const RemovalTree::Done& done) {
    tree.check_entries(dir, listing, first, last, proceed, done);
}

Status Remover::remove_folder(const RemovalTree& tree, const TreeListing& listing, uint32_t folder,
                              Descent& descent) {
    // Only an empty folder goes here, so a refusal found by the removal of
    // entries is enough to stop it: no look at the mount table per folder.
    if (Status s = tree.still_allowed(); !s) return s;
    return tree.remove_folder(listing, folder, descent);
}

Status Remover::remove_entry(std::string_view path) { return platform::remove_entry(path); }

Status Remover::rename_new(std::string_view from, std::string_view to) {
    return platform::rename_new(from, to);
}

Remover& native_remover() {
    static Remover native;
    return native;
}

}  // namespace qmk::platform
