#include "core/walk/scan.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/common/workpool.hpp"
#include "core/tree/filetypes.hpp"
#include "core/tree/text.hpp"
#include "core/tree/treebuild.hpp"
#include "core/tree/wtf8.hpp"
#include "core/walk/sys.hpp"
#include "core/walk/zones.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::scan {

using tree::flag::DIR;
using tree::flag::HIDDEN;
using tree::flag::PENDING;
using tree::flag::REPARSE;
using tree::flag::SYSTEM;
using tree::flag::UNREADABLE;

// ---------------------------------------------------------------------------
// Paths

namespace {

constexpr std::string_view NOT_A_FOLDER = "不是資料夾";

bool is_windows_style(std::string_view p) {
    return (p.size() >= 2 && p[1] == ':') || (p.size() >= 2 && p[0] == '\\' && p[1] == '\\');
}

// Joins `root` and the components of `rest` with "\", resolving "." and
// ".." (which never climb above `root`).
std::string fold_windows(std::string_view root, std::string_view rest, bool trailing) {
    std::vector<std::string_view> parts;
    for (std::size_t i = 0; i <= rest.size();) {
        std::size_t j = rest.find('\\', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view c = rest.substr(i, j - i);
        if (c.empty() || c == ".") {
        } else if (c == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out(root);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (!out.empty() && out.back() != '\\') out += '\\';
        out += parts[k];
    }
    if (trailing && !parts.empty()) out += '\\';
    return out;
}

NtPath finish_windows(std::string text) {
    // The "\\?\" forms lose their prefix; "\\?\UNC\" becomes "\\".
    if (text.rfind("\\\\?\\UNC\\", 0) == 0)
        text = "\\\\" + text.substr(8);
    else if (text.rfind("\\\\?\\", 0) == 0)
        text = text.substr(4);
    if (text.size() == 2 && text[1] == ':') text += '\\';
    while (text.size() > 3 && text.back() == '\\') text.pop_back();
    NtPath out;
    std::string nt = text.rfind("\\\\", 0) == 0 ? "\\??\\UNC\\" + text.substr(2) : "\\??\\" + text;
    // The text is UTF-8 here; its UTF-16 form is the NT path.
    wtf8::to_wide(nt, out.nt);
    out.text = std::move(text);
    return out;
}

}  // namespace

Result<NtPath> nt_path_windows(std::string_view path, std::string_view cwd) {
    if (path.empty()) return Error::invalid_input("cannot make an empty path absolute");
    // Full-path rules: "\\?\" is taken as given; anything else has "/" read
    // as "\" and its "." and ".." components resolved.
    if (path.rfind("\\\\?\\", 0) == 0) return finish_windows(wtf8::to_utf8_lossy(path));
    std::string p = wtf8::to_utf8_lossy(path);
    for (char& c : p)
        if (c == '/') c = '\\';
    const bool trailing = p.size() > 1 && p.back() == '\\';
    if (p.rfind("\\\\", 0) == 0) {
        // \\server\share\rest: the share is the root and ".." never leaves it.
        std::size_t server_end = p.find('\\', 2);
        if (server_end == std::string::npos) return finish_windows(p);
        std::size_t share_end = p.find('\\', server_end + 1);
        if (share_end == std::string::npos) return finish_windows(p);
        return finish_windows(
            fold_windows(p.substr(0, share_end), p.substr(share_end + 1), trailing));
    }
    if (p.size() >= 2 && p[1] == ':') {
        // "C:" and "C:rel" have no current folder of their drive here: the
        // drive's root stands in for it.
        std::string root = p.substr(0, 2) + "\\";
        std::size_t from = p.size() >= 3 && p[2] == '\\' ? 3 : 2;
        return finish_windows(fold_windows(root, std::string_view(p).substr(from), trailing));
    }
    if (cwd.empty() || !is_windows_style(cwd))
        return Error::invalid_input(
            "cannot make a relative path absolute without a current drive: " + p);
    auto cwd_nt = nt_path_windows(cwd);
    if (!cwd_nt) return cwd_nt;
    const std::string base = std::move(cwd_nt->text);
    if (p.front() == '\\') {
        // Rooted on the current drive (or share).
        std::string root = base.rfind("\\\\", 0) == 0 ? base : base.substr(0, 2) + "\\";
        if (root.rfind("\\\\", 0) == 0) {
            std::size_t s = root.find('\\', 2);
            s = s == std::string::npos ? root.size() : root.find('\\', s + 1);
            root = root.substr(0, s == std::string::npos ? root.size() : s);
        }
        return finish_windows(fold_windows(root, p, trailing));
    }
    std::string root;
    std::string rest;
    if (base.rfind("\\\\", 0) == 0) {
        std::size_t s = base.find('\\', 2);
        s = s == std::string::npos ? base.size() : base.find('\\', s + 1);
        if (s == std::string::npos) s = base.size();
        root = base.substr(0, s);
        rest = base.substr(s) + "\\" + p;
    } else {
        root = base.substr(0, 3);
        rest = base.substr(std::min<std::size_t>(3, base.size())) + "\\" + p;
    }
    return finish_windows(fold_windows(root, rest, trailing));
}

Result<NtPath> nt_path(std::string_view path) {
    if (path.empty()) return Error::invalid_input("cannot make an empty path absolute");
    if (is_windows_style(path)) {
        // A drive reaches this machine's files through the mount point the
        // drive table gives it; without one `native` stays empty.
        auto nt = nt_path_windows(path);
        if (!nt) return nt;
        if (auto native = platform::native_path_for(nt->text)) nt->native = std::move(*native);
        return nt;
    }
    // Made absolute against the current folder with "." and ".." folded
    // lexically, like the full-path rules (links are not resolved); trailing
    // separators go.
    auto a = platform::absolute_path(std::string(path));
    if (!a) return std::move(a).error();
    std::string abs = std::move(*a);
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    NtPath out;
    out.text = wtf8::from_native(abs);
    out.native = std::move(abs);
    return out;
}

uint32_t clamp_mtime(int64_t s) {
    if (s <= 0) return 0;
    if (s > 0xFFFFFFFFll) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(s);
}

// ---------------------------------------------------------------------------
// Batches

void DirBatch::clear() {
    nodes.clear();
    names.clear();
    sub_names.clear();
    wide_names.clear();
    subdirs.clear();
    size = alloc = 0;
    files = dirs = 0;
    newest = 0;
}

void DirBatch::push_node(std::size_t name_off, uint32_t attrs, uint64_t fsize, uint64_t falloc,
                         uint32_t mtime, bool generated) {
    treebuild::Entry e;
    e.dir = attrs & ATTR_DIRECTORY;
    e.reparse = attrs & ATTR_REPARSE_POINT;
    e.hidden = attrs & ATTR_HIDDEN;
    e.system = attrs & ATTR_SYSTEM;
    e.size = fsize;
    e.alloc = falloc;
    e.mtime = mtime;
    Node n = treebuild::classify(std::string_view(names).substr(name_off), e, generated);
    n.name_off = static_cast<uint32_t>(name_off);
    n.flags |= tree::name_len_bits(names.size() - name_off);
    // A folder to enter waits for its own listing.
    if (e.dir && !e.reparse) n.flags |= PENDING;
    newest = std::max(newest, mtime);
    if (e.dir) {
        ++dirs;
    } else {
        ++files;
        size += fsize;
        alloc += falloc;
    }
    nodes.push_back(n);
}

void DirBatch::push_native(std::string_view name, uint32_t attrs, uint64_t fsize, uint64_t falloc,
                           uint32_t mtime, bool generated) {
    const std::size_t off = names.size();
    wtf8::push_native(names, name);
    push_node(off, attrs, fsize, falloc, mtime, generated);
    if ((attrs & ATTR_DIRECTORY) && !(attrs & ATTR_REPARSE_POINT)) {
        SubdirEntry e;
        e.index = static_cast<uint32_t>(nodes.size() - 1);
        e.name_start = static_cast<uint32_t>(sub_names.size());
        e.name_len = static_cast<uint32_t>(name.size());
        sub_names.append(name);
        e.lower_name = text::to_lower(wtf8::to_utf8_lossy(name));
        subdirs.push_back(std::move(e));
    }
}

void DirBatch::push_wide(std::u16string_view name, uint32_t attrs, uint64_t fsize, uint64_t falloc,
                         uint32_t mtime, bool generated) {
    const std::size_t off = names.size();
    wtf8::push_wide(names, name);
    push_node(off, attrs, fsize, falloc, mtime, generated);
    if ((attrs & ATTR_DIRECTORY) && !(attrs & ATTR_REPARSE_POINT)) {
        SubdirEntry e;
        e.index = static_cast<uint32_t>(nodes.size() - 1);
        e.name_start = static_cast<uint32_t>(wide_names.size());
        e.name_len = static_cast<uint32_t>(name.size());
        wide_names.append(name);
        e.lower_name = text::to_lower(wtf8::utf16_to_utf8_lossy(name));
        subdirs.push_back(std::move(e));
    }
}

namespace {

class BatchSink final : public platform::DirSink {
  public:
    BatchSink(DirBatch& b, bool generated) : b_(b), generated_(generated) {}
    void entry(const platform::DirEntry& e) override {
        uint32_t attrs = 0;
        if (!e.name.empty() && e.name.front() == '.') attrs |= ATTR_HIDDEN;
        if (e.system) attrs |= ATTR_SYSTEM;
        if (e.is_dir) attrs |= ATTR_DIRECTORY;
        if (e.reparse) attrs |= ATTR_REPARSE_POINT;
        b_.push_native(e.name, attrs, e.size, e.alloc, clamp_mtime(e.mtime), generated_);
    }

  private:
    DirBatch& b_;
    bool generated_;
};

}  // namespace

bool read_directory(platform::DirLister& lister, std::string_view native_path, DirBatch& batch,
                    bool generated) {
    BatchSink sink(batch, generated);
    return lister.list(native_path, sink).has_value();
}

void mark_generated(DirBatch& batch) {
    std::optional<std::vector<std::string>> all;
    const treebuild::SiblingNames siblings = [&]() -> const std::vector<std::string>& {
        if (!all) {
            all.emplace();
            all->reserve(batch.nodes.size());
            for (const Node& n : batch.nodes)
                all->push_back(text::to_lower(wtf8::to_utf8_lossy(
                    std::string_view(batch.names).substr(n.name_off, n.name_len()))));
        }
        return *all;
    };
    for (auto& s : batch.subdirs)
        s.generated = treebuild::is_generated_folder(s.lower_name, siblings);
}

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

// Node and name storage that never moves while the walk runs: fixed-size
// chunks reached through a table sized for the largest tree. Ranges are
// handed out under one short lock; the copying happens outside it.
class Store {
  public:
    static constexpr uint32_t NODE_SHIFT = 16;
    static constexpr uint64_t NODE_CHUNK = uint64_t{1} << NODE_SHIFT;
    static constexpr uint32_t NAME_SHIFT = 20;
    static constexpr uint64_t NAME_CHUNK = uint64_t{1} << NAME_SHIFT;
    static constexpr uint64_t MAX_NODES = tree::NONE;          // ids 0 .. 0xFFFFFFFE
    static constexpr uint64_t MAX_NAME_BYTES = 0xFFFFFFFFull;  // offsets are u32

    Store()
        : node_chunks_((MAX_NODES >> NODE_SHIFT) + 1, nullptr),
          name_chunks_((MAX_NAME_BYTES >> NAME_SHIFT) + 1, nullptr) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { release(); }

    // Takes `n` ids and `bytes` name bytes; false when the tree is full.
    bool reserve(std::size_t n, std::size_t bytes, uint32_t& base, uint32_t& name_base) {
        std::lock_guard<std::mutex> lk(m_);
        if (n > MAX_NODES - count_ || bytes > MAX_NAME_BYTES - name_len_) return false;
        base = static_cast<uint32_t>(count_);
        name_base = static_cast<uint32_t>(name_len_);
        for (uint64_t c = count_ >> NODE_SHIFT; n && c <= (count_ + n - 1) >> NODE_SHIFT; ++c)
            if (!node_chunks_[c]) node_chunks_[c] = new Node[NODE_CHUNK];
        for (uint64_t c = name_len_ >> NAME_SHIFT;
             bytes && c <= (name_len_ + bytes - 1) >> NAME_SHIFT; ++c)
            if (!name_chunks_[c]) name_chunks_[c] = new char[NAME_CHUNK];
        count_ += n;
        name_len_ += bytes;
        return true;
    }

    Node& node(uint32_t id) { return node_chunks_[id >> NODE_SHIFT][id & (NODE_CHUNK - 1)]; }

    void write_names(uint64_t off, std::string_view bytes) {
        while (!bytes.empty()) {
            const uint64_t in = off & (NAME_CHUNK - 1);
            const std::size_t n = std::min<std::size_t>(bytes.size(), NAME_CHUNK - in);
            std::copy_n(bytes.data(), n, name_chunks_[off >> NAME_SHIFT] + in);
            bytes.remove_prefix(n);
            off += n;
        }
    }

    uint64_t count() const { return count_; }

    // Moves everything into the tree's arrays, chunk by chunk, freeing each
    // chunk as it goes so the peak stays near one copy.
    void move_into(Tree& t) {
        std::vector<Node> nodes;
        nodes.reserve(std::max<uint64_t>(count_, 65536));
        for (uint64_t first = 0; first < count_; first += NODE_CHUNK) {
            const uint64_t n = std::min<uint64_t>(NODE_CHUNK, count_ - first);
            Node*& chunk = node_chunks_[first >> NODE_SHIFT];
            nodes.insert(nodes.end(), chunk, chunk + n);
            delete[] chunk;
            chunk = nullptr;
        }
        std::string names;
        names.reserve(name_len_);
        for (uint64_t first = 0; first < name_len_; first += NAME_CHUNK) {
            const uint64_t n = std::min<uint64_t>(NAME_CHUNK, name_len_ - first);
            char*& chunk = name_chunks_[first >> NAME_SHIFT];
            names.append(chunk, n);
            delete[] chunk;
            chunk = nullptr;
        }
        t.nodes = std::move(nodes);
        t.name_arena = std::move(names);
        count_ = 0;
        name_len_ = 0;
    }

  private:
    void release() {
        for (Node*& c : node_chunks_) {
            delete[] c;
            c = nullptr;
        }
        for (char*& c : name_chunks_) {
            delete[] c;
            c = nullptr;
        }
    }

    std::mutex m_;
    uint64_t count_ = 0;
    uint64_t name_len_ = 0;
    std::vector<Node*> node_chunks_;
    std::vector<char*> name_chunks_;
};

struct Job {
    uint32_t id = 0;
    std::string path;  // native path of the folder
    bool generated = false;
};

using Pool = workpool::Pool<Job>;

class Walker {
  public:
    Walker(ScanState& st, platform::DirLister& lister, Store& store)
        : st_(st), lister_(lister), store_(store) {}

    void set_root(const NtPath& root) {
        if (root.nt.empty()) return;
        windows_root_ = root.text;
        native_root_ = root.native;
    }

    void set_pool(Pool* p, std::size_t threads) {
        pool_ = p;
        batches_.clear();
        for (std::size_t i = 0; i < threads; ++i) batches_.push_back(std::make_unique<PerThread>());
    }

    void walk_directory(Job&& job, unsigned worker) {
        try {
            walk(std::move(job), worker);
        } catch (const std::exception& e) {
            fail(std::string("the walk stopped: ") + e.what());
        }
    }

    std::optional<Error> fatal() {
        std::lock_guard<std::mutex> lk(fatal_m_);
        return fatal_;
    }

    uint64_t batches() const { return batches_done_.load(); }

  private:
    struct PerThread {
        DirBatch batch;
        uint64_t handled = 0;
        std::string child_path;
    };

    void fail(std::string msg) {
        {
            std::lock_guard<std::mutex> lk(fatal_m_);
            if (!fatal_) fatal_ = Error::other(std::move(msg));
        }
        st_.stop.store(true);
    }

    void pace() {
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

    void walk(Job&& job, unsigned worker) {
        if (st_.stop.load()) return;
        pace();
        if (st_.stop.load()) return;
        st_.requests.fetch_add(1);

        PerThread& t = *batches_[worker];
        DirBatch& b = t.batch;
        b.clear();
        bool ok = read_directory(lister_, job.path, b, job.generated);
        publish_progress(t, job.path);
        if (job.generated) {
            for (auto& s : b.subdirs) s.generated = true;
        } else {
            mark_generated(b);
        }

        uint32_t base = 0, name_base = 0;
        if (!b.nodes.empty() && !store_.reserve(b.nodes.size(), b.names.size(), base, name_base)) {
            // The tree cannot address more nodes or name bytes: this folder
            // stays unlisted and counts as unreadable.
            b.clear();
            ok = false;
        }
        for (std::size_t i = 0; i < b.nodes.size(); ++i) {
            Node n = b.nodes[i];
            n.name_off += name_base;
            n.parent = job.id;
            store_.node(base + static_cast<uint32_t>(i)) = n;
        }
        store_.write_names(name_base, b.names);

        Node& self = store_.node(job.id);
        self.flags &= static_cast<uint16_t>(~PENDING);
        if (!ok) {
            self.flags |= UNREADABLE;
            st_.errors.fetch_add(1);
        }
        if (!b.nodes.empty()) {
            self.first_child = base;
            self.child_count = static_cast<uint32_t>(b.nodes.size());
        }
        // Folder totals are summed once the walk has ended.
        batches_done_.fetch_add(1);

        st_.files.fetch_add(b.files);
        st_.dirs.fetch_add(b.dirs);
        st_.bytes.fetch_add(b.size);
        st_.alloc.fetch_add(b.alloc);

        std::shared_ptr<const exclude::Matcher> matcher = *st_.exclude.lock();
        for (const SubdirEntry& s : b.subdirs) {
            const uint32_t id = base + s.index;
            std::string path;
            path.reserve(job.path.size() + 1 + s.name_len);
            path = job.path;
            if (path.empty() || path.back() != '/') path += '/';
            path += b.sub_name(s);
            if (matcher && matcher->is_excluded(b.sub_name(s), compared_path(path))) {
                store_.node(id).flags &= static_cast<uint16_t>(~PENDING);
                {
                    auto tr = st_.tree.lock();
                    tr->excluded.insert(id);
                }
                st_.excluded_count.fetch_add(1);
                continue;
            }
            pool_->push(worker, Job{id, std::move(path), s.generated});
        }
    }

    ScanState& st_;
    platform::DirLister& lister_;
    Store& store_;
    Pool* pool_ = nullptr;
    std::vector<std::unique_ptr<PerThread>> batches_;
    std::atomic<uint64_t> batches_done_{0};
    std::mutex fatal_m_;
    std::optional<Error> fatal_;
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
    if (facts->is_link || !facts->is_dir) return Error::invalid_input(std::string(NOT_A_FOLDER));
    auto t = Tree::with_root(nt->text, DIR | PENDING, clamp_mtime(facts->mtime), 65536);
    if (!t) return std::move(t).error();
    auto st = std::make_shared<ScanState>();
    st->root = wtf8::to_utf8_lossy(nt->text);
    *st->tree.lock() = std::move(*t);
    st->started_ns = platform::monotonic_ns();
    return Prepared{std::move(st), std::move(*nt)};
}

namespace {

Result<ScanStats> run_walk(const std::shared_ptr<ScanState>& state, const NtPath& root,
                           const ScanOptions& options, platform::DirLister& lister) {
    ScanState& st = *state;
    const std::string storage = sys::storage_kind(root.nt.empty() ? root.native : root.text);
    const std::size_t threads = pool_threads(options.threads, platform::processor_count(), storage);

    *st.exclude.lock() = options.exclude && options.exclude->any() ? options.exclude : nullptr;
    if (options.rate_limit != 0) {
        const double interval = 1e9 / static_cast<double>(options.rate_limit);
        *st.pacing.lock() = Pacing{platform::monotonic_ns(), static_cast<uint64_t>(interval)};
    }

    Store store;
    {
        auto t = st.tree.lock();
        uint32_t base = 0, name_base = 0;
        if (t->nodes.empty() || !store.reserve(1, t->name_arena.size(), base, name_base))
            return Error::invalid_input("the scan was not prepared");
        store.node(0) = t->nodes[0];
        store.write_names(0, t->name_arena);
    }

    Walker walker(st, lister, store);
    walker.set_root(root);
    Status pool_status;
    std::optional<Error> fatal;
    {
        Pool pool([&walker](Job&& j, unsigned w) { walker.walk_directory(std::move(j), w); },
                  workpool::Options{"scan", options.low_priority});
        walker.set_pool(&pool, threads);
        pool_status = pool.start(threads);
        if (pool_status) {
            pool.push(0, Job{0, root.native, false});
            pool.wait();
        }
        fatal = walker.fatal();
    }

    const bool stopped = st.stop.load();
    if (st.errors.load() > 0) {
        auto f = lister.facts(root.native);
        if (!f || f->is_link || !f->is_dir) st.root_lost.store(true);
    }

    try {
        auto t = st.tree.lock();
        store.move_into(*t);
        treebuild::sum_totals(*t);
        t->generation += walker.batches();
        t->type_exts = ExtRegistry::init().snapshot();
        t->finish();
    } catch (const std::exception& e) {
        st.done.store(true);
        return Error::other(std::string("the walk could not finish its tree: ") + e.what());
    }

    const int64_t elapsed_ns = static_cast<int64_t>(platform::monotonic_ns() - st.started_ns);
    const double elapsed_s = elapsed_ns > 0 ? static_cast<double>(elapsed_ns) / 1e9 : 0.0;
    const double us = elapsed_s * 1e6;
    st.elapsed_us.store(us >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(us));
    st.done.store(true);

    if (!pool_status) return pool_status.error();
    if (fatal) return *fatal;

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
    s.threads = threads;
    s.requests = st.requests.load();
    s.requests_per_sec = static_cast<double>(s.requests) / std::max(elapsed_s, 0.000001);
    s.throttled_ms = static_cast<double>(st.throttled_us.load()) / 1000.0;
    s.stopped = stopped;
    return s;
}

}  // namespace

Result<ScanStats> run(const std::shared_ptr<ScanState>& state, const NtPath& root,
                      const ScanOptions& options, platform::DirLister& lister) {
    try {
        return run_walk(state, root, options, lister);
    } catch (const std::exception& e) {
        // Memory ran out outside a folder's job (the jobs catch their own).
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
