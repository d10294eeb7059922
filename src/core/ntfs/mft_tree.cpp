// The tree of a volume or folder built from the record table: a compressed
// parent-to-children index, the case-insensitive lookup of the scanned folder,
// a breadth-first layout that gives every folder's children consecutive ids,
// and the one-call scan used by the administrator commands.
//
// The index and the layout run on oneTBB's workers (in an arena as wide as the
// reading was, for the scan), in blocks of records or folders, and give the
// same index and tree as one pass in order would: positions and ids come from
// counts added up in order, only the writing is shared out. The scan makes the
// storage of both while the table is read.
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/ntfs/mft.hpp"
#include "core/tree/filetypes.hpp"
#include "core/tree/text.hpp"
#include "core/tree/treebuild.hpp"
#include "core/walk/scan.hpp"
#include "platform/pages.hpp"

namespace qmk::mft {

namespace {

using Clock = std::chrono::steady_clock;

/// Links (or records) one task handles at most, roughly: a table smaller than this is indexed
/// and laid out on the calling thread alone.
constexpr uint64_t BLOCK_LINKS = 16384;

bool counts(uint64_t r, uint64_t p, uint64_t n) {
    return p < n && p != EXTEND_RECORD && r > LAST_SYSTEM_RECORD && r != p &&
           (p == ROOT_RECORD || p > LAST_SYSTEM_RECORD);
}

/// Runs `piece(i)` for every i below `count`, on oneTBB's workers when there is more than one.
template <typename Piece>
void for_pieces(size_t count, const Piece& piece) {
    if (count <= 1) {
        for (size_t i = 0; i < count; ++i) piece(i);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) piece(i);
                      });
}

/// Cuts [begin, end) into consecutive pieces whose `weight` adds up to about `block` each.
template <typename Weight>
std::vector<std::pair<size_t, size_t>> cut(size_t begin, size_t end, uint64_t block,
                                           const Weight& weight) {
    std::vector<std::pair<size_t, size_t>> pieces;
    uint64_t acc = 0;
    size_t from = begin;
    for (size_t i = begin; i < end; ++i) {
        acc += weight(i);
        if (acc >= block) {
            pieces.emplace_back(from, i + 1);
            from = i + 1;
            acc = 0;
        }
    }
    if (from < end) pieces.emplace_back(from, end);
    return pieces;
}

/// Storage for the index and the tree of a whole volume, made while its table is read so that
/// the build writes into memory whose pages are there already (on some virtual machines the
/// first touch of each page costs more than the build's own work). Empty when it could not be
/// made; a tree much smaller than the volume leaves it unused.
struct Room {
    /// Volumes with more records than this get no room: the build allocates as it goes.
    static constexpr uint64_t MAX_RECORDS = uint64_t{1} << 24;
    /// Name bytes made per record.
    static constexpr uint64_t NAME_BYTES = 24;

    ChildIndex idx;
    bigarray::Array<Node> nodes;
    std::vector<uint64_t> frns;
    bigarray::Array<char> names;

    void make(uint64_t records) noexcept {
        if (records > MAX_RECORDS) return;
        const auto n = static_cast<size_t>(records);
        try {
            grow(idx.offsets, n + 1);
            grow(idx.children, n);
            grow(idx.names, n);
            grow(nodes, n + 1);
            grow(frns, n + 1);
            grow(names, n * NAME_BYTES);
        } catch (...) {
            *this = Room{};
        }
    }

    /// `v` resized to `size`, in the room's storage when it holds that much and `size` uses at
    /// least `use` percent of it (what the tree keeps should not carry much unused room).
    template <typename Vec>
    static void take(Vec& v, Vec& room, size_t size, unsigned use = 0) {
        if (room.size() >= size && size >= room.size() / 100 * use) {
            v = std::move(room);
            v.resize(size);
        } else {
            grow(v, size);
        }
    }

    template <typename Vec>
    static void grow(Vec& v, size_t size) {
        platform::reserve_large(v, size);
        v.resize(size);
    }
};

ChildIndex index_with(const MftRecords& m, uint64_t block, Room* room);

}  // namespace

ChildIndex children_index(const MftRecords& m) { return index_with(m, BLOCK_LINKS, nullptr); }

ChildIndex children_index_in_blocks(const MftRecords& m, uint64_t block) {
    return index_with(m, block, nullptr);
}

namespace {

ChildIndex index_with(const MftRecords& m, uint64_t block, Room* room) {
    const uint64_t n = m.infos.size();
    block = std::max<uint64_t>(block, 1);
    auto own = [&](uint64_t r) {
        const RecordInfo& i = m.infos[r];
        return (i.flags & rflag::IN_USE) && !(i.flags & rflag::EXTENSION) && i.name.len != 0 &&
               counts(r, i.parent, n);
    };
    // Each block of records lists its runs of own names under one parent, in record order;
    // a parent's links then take their places block by block, so they stay in record order
    // while the blocks are filled at once.
    struct Span {
        uint32_t parent;
        uint32_t first;  // records [first, end) hold the run's own names and no other ones
        uint32_t end;
        uint32_t count;
        uint32_t start = 0;  // position of the run's first link
    };
    const size_t blocks = static_cast<size_t>((n + block - 1) / block);
    std::vector<std::vector<Span>> runs(blocks);
    for_pieces(blocks, [&](size_t b) {
        std::vector<Span>& out = runs[b];
        const uint64_t hi = std::min(n, (b + 1) * block);
        for (uint64_t r = b * block; r < hi; ++r) {
            if (!own(r)) continue;
            const uint32_t p = m.infos[r].parent;
            const auto r32 = static_cast<uint32_t>(r);
            if (!out.empty() && out.back().parent == p) {
                out.back().end = r32 + 1;
                ++out.back().count;
            } else {
                out.push_back({p, r32, r32 + 1, 1});
            }
        }
    });

    ChildIndex idx;
    Room none;
    if (!room) room = &none;
    Room::take(idx.offsets, room->idx.offsets, static_cast<size_t>(n + 1));
    std::fill(idx.offsets.begin(), idx.offsets.end(), 0);
    // Counts first (shifted by one); then entry p + 1 becomes parent p's start and serves as
    // its next free position while the links take their places, which leaves it at p's end,
    // that is p + 1's start.
    for (const auto& list : runs)
        for (const Span& x : list) idx.offsets[x.parent + 1] += x.count;
    for (const NameLink& l : m.extra_names)
        if (counts(l.record, l.parent, n)) ++idx.offsets[l.parent + 1];
    uint32_t total = 0;
    for (uint64_t p = 0; p < n; ++p) total += std::exchange(idx.offsets[p + 1], total);
    Room::take(idx.children, room->idx.children, total);
    Room::take(idx.names, room->idx.names, total);
    for (auto& list : runs) {
        for (Span& x : list) {
            x.start = idx.offsets[x.parent + 1];
            idx.offsets[x.parent + 1] += x.count;
        }
    }
    for (const NameLink& l : m.extra_names) {
        if (!counts(l.record, l.parent, n)) continue;
        const uint32_t at = idx.offsets[l.parent + 1]++;
        idx.children[at] = l.record;
        idx.names[at] = l.name;
    }
    for_pieces(blocks, [&](size_t b) {
        for (const Span& x : runs[b]) {
            uint32_t at = x.start;
            for (uint32_t r = x.first; r < x.end; ++r) {
                if (!own(r)) continue;
                idx.children[at] = r;
                idx.names[at] = m.infos[r].name;
                ++at;
            }
        }
    });
    return idx;
}

}  // namespace

std::optional<uint32_t> find_subtree(const MftRecords& m, const ChildIndex& idx,
                                     std::string_view t) {
    uint32_t cur = ROOT_RECORD;
    std::string_view rest = t.size() > 3 ? t.substr(3) : std::string_view{};
    while (!rest.empty()) {
        const size_t sep = rest.find('\\');
        const std::string_view part = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
        if (part.empty()) continue;
        const std::string want = text::to_lower(part);
        if (uint64_t{cur} + 1 >= idx.offsets.size()) return std::nullopt;
        std::optional<uint32_t> found;
        for (uint32_t k = idx.offsets[cur]; k < idx.offsets[cur + 1]; ++k) {
            if (text::to_lower(m.name_bytes(idx.names[k])) == want) {
                found = idx.children[k];
                break;
            }
        }
        if (!found) return std::nullopt;
        cur = *found;
    }
    return cur;
}

Result<Tree> build_tree_from_records(const MftRecords& m, const ChildIndex& idx, uint32_t root,
                                     std::string_view root_text) {
    return build_tree_in_blocks(m, idx, root, root_text, BLOCK_LINKS);
}

namespace {

/// The breadth-first layout, in three steps that each run over many folders at once:
///  1. the layout, level by level: how many nodes and name bytes each folder's links give,
///     which of them are folders to enter, and from that every folder's first child id and
///     name offset (the ids are those of a queue taken one folder at a time);
///  2. the nodes, names and record numbers, written in place; file types wait, because
///     the registry numbers extensions in order of first sight, which must be node order;
///  3. the extensions registered in node order, generated output marked from the top down,
///     then every file's type; at last the totals, from the deepest level up.
class Layout {
  public:
    Layout(const MftRecords& m, const ChildIndex& idx, uint64_t block, Room* room)
        : m_(m), idx_(idx), n_(m.infos.size()), block_(std::max<uint64_t>(block, 1)), room_(room) {}

    Result<Tree> build(uint32_t root, std::string_view root_text);

  private:
    /// A folder entered: its node, its record, and where its children go.
    struct Folder {
        uint32_t id = 0;
        uint32_t rec = 0;
        uint32_t first = 0;  // first child id
        uint32_t count = 0;  // children (links to records within the table)
        uint64_t bytes = 0;  // their name bytes
        uint64_t name_off = 0;
        uint32_t cand_begin = 0;  // its children that are folders to enter: `cands_[begin, end)`
        uint32_t cand_end = 0;
    };
    /// A child that is a folder and no reparse point; `folder` is its entry in `folders_`,
    /// NONE when its record was entered already.
    struct Cand {
        uint32_t node = 0;
        uint32_t rec = 0;
        uint32_t folder = tree::NONE;
    };
    /// A candidate as a level's scan finds it: the folder, its child's place, the record.
    struct Found {
        uint32_t folder;
        uint32_t at;
        uint32_t rec;
    };

    uint64_t links_of(uint32_t rec) const {
        if (uint64_t{rec} + 1 >= idx_.offsets.size()) return 0;
        return idx_.offsets[rec + 1] - idx_.offsets[rec];
    }
    /// Hands `visit(k, child record)` the first `limit` links of `rec` within the table.
    template <typename Visit>
    void each_link(uint32_t rec, uint64_t limit, const Visit& visit) const {
        if (uint64_t{rec} + 1 >= idx_.offsets.size()) return;
        uint64_t seen = 0;
        for (uint32_t k = idx_.offsets[rec]; k < idx_.offsets[rec + 1] && seen < limit; ++k) {
            const uint32_t c = idx_.children[k];
            if (c >= n_) continue;
            visit(k, c);
            ++seen;
        }
    }
    void scan(uint32_t fi, uint64_t limit, std::vector<Found>* found);
    void lay_out(uint32_t root);
    void fill(Tree& tr, size_t piece, std::vector<ExtKey>& keys);
    void type(Tree& tr, size_t piece, const std::vector<uint8_t>& generated);
    void sum(Tree& tr, size_t first, size_t last);

    const MftRecords& m_;
    const ChildIndex& idx_;
    const uint64_t n_;
    const uint64_t block_;
    Room* room_;
    std::vector<Folder> folders_;
    std::vector<size_t> levels_;  // index in `folders_` where each level begins
    std::vector<Cand> cands_;
    std::vector<uint8_t> cand_marked_;  // the candidate's own name marks generated output
    std::vector<std::pair<size_t, size_t>> pieces_;  // of `folders_`, for steps 2 and 3
    uint64_t nodes_ = 1;
    uint64_t name_bytes_ = 0;
};

void Layout::scan(uint32_t fi, uint64_t limit, std::vector<Found>* found) {
    Folder& f = folders_[fi];
    uint32_t count = 0;
    uint64_t bytes = 0;
    each_link(f.rec, limit, [&](uint32_t k, uint32_t c) {
        bytes += m_.name_bytes(idx_.names[k]).size();
        const RecordInfo& info = m_.infos[c];
        if (found && (info.flags & rflag::DIR) && !(info.attributes & FILE_ATTR_REPARSE))
            found->push_back({fi, count, c});
        ++count;
    });
    f.count = count;
    f.bytes = bytes;
}

void Layout::lay_out(uint32_t root) {
    folders_.push_back({0, root});
    // A folder record is entered once: on a damaged volume a folder may be named below
    // itself, and the layout would otherwise never end.
    std::vector<bool> entered(n_, false);
    if (root < n_) entered[root] = true;
    // At most NONE - 1 nodes, as a tree can hold: links beyond are left out.
    constexpr uint64_t MAX_NODES = tree::NONE - 1;
    for (size_t begin = 0; begin < folders_.size();) {
        const size_t end = folders_.size();
        levels_.push_back(begin);
        const auto pieces =
            cut(begin, end, block_, [&](size_t i) { return links_of(folders_[i].rec) + 1; });
        std::vector<std::vector<Found>> found(pieces.size());
        for_pieces(pieces.size(), [&](size_t p) {
            for (size_t i = pieces[p].first; i < pieces[p].second; ++i)
                scan(static_cast<uint32_t>(i), ~0ull, &found[p]);
        });
        for (size_t i = begin; i < end; ++i) {
            Folder& f = folders_[i];
            if (nodes_ + f.count > MAX_NODES)
                scan(static_cast<uint32_t>(i), MAX_NODES - nodes_, nullptr);
            f.first = static_cast<uint32_t>(nodes_);
            f.name_off = name_bytes_;
            nodes_ += f.count;
            name_bytes_ += f.bytes;
        }
        for (const auto& list : found) {
            for (const Found& x : list) {
                Folder& f = folders_[x.folder];
                if (x.at >= f.count) continue;
                if (f.cand_end == 0) f.cand_begin = static_cast<uint32_t>(cands_.size());
                f.cand_end = static_cast<uint32_t>(cands_.size() + 1);
                Cand c{f.first + x.at, x.rec};
                if (!entered[x.rec]) {
                    entered[x.rec] = true;
                    c.folder = static_cast<uint32_t>(folders_.size());
                    folders_.push_back({c.node, x.rec});
                }
                cands_.push_back(c);
            }
        }
        begin = end;
    }
    levels_.push_back(folders_.size());
    pieces_ = cut(0, folders_.size(), block_, [&](size_t i) { return folders_[i].count + 1; });
}

void Layout::fill(Tree& tr, size_t piece, std::vector<ExtKey>& keys) {
    std::unordered_set<ExtKey, ExtKeyHash> seen;
    for (size_t fi = pieces_[piece].first; fi < pieces_[piece].second; ++fi) {
        const Folder& f = folders_[fi];
        if (f.count == 0) continue;
        uint32_t id = f.first;
        uint64_t off = f.name_off;
        uint32_t cand = f.cand_begin;
        // The lower-case names of the folder's children, for the marker rules.
        std::optional<std::vector<std::string>> lower_names;
        const treebuild::SiblingNames siblings = [&]() -> const std::vector<std::string>& {
            if (!lower_names) {
                lower_names.emplace();
                each_link(f.rec, f.count, [&](uint32_t k, uint32_t) {
                    const std::string_view name = m_.name_bytes(idx_.names[k]);
                    lower_names->push_back(text::to_lower(
                        name.substr(0, std::min<size_t>(name.size(), tree::MAX_NAME_LEN))));
                });
            }
            return *lower_names;
        };
        each_link(f.rec, f.count, [&](uint32_t k, uint32_t c) {
            const RecordInfo& info = m_.infos[c];
            const std::string_view name = m_.name_bytes(idx_.names[k]);
            treebuild::Entry e;
            e.dir = info.flags & rflag::DIR;
            e.reparse = info.attributes & FILE_ATTR_REPARSE;
            e.hidden = info.attributes & FILE_ATTR_HIDDEN;
            e.system = info.attributes & FILE_ATTR_SYSTEM;
            e.size = info.size;
            e.alloc = info.alloc;
            e.mtime = info.mtime;
            Node node = treebuild::classify_untyped(e, false);
            node.parent = f.id;
            node.name_off = static_cast<uint32_t>(off);
            node.flags = static_cast<uint16_t>(node.flags | tree::name_len_bits(name.size()));
            if (cand < f.cand_end && cands_[cand].node == id) {
                const Cand& x = cands_[cand];
                if (x.folder != tree::NONE && folders_[x.folder].count != 0) {
                    node.first_child = folders_[x.folder].first;
                    node.child_count = folders_[x.folder].count;
                }
                const std::string_view shown =
                    name.substr(0, std::min<size_t>(name.size(), tree::MAX_NAME_LEN));
                cand_marked_[cand] =
                    treebuild::is_generated_folder(text::to_lower(shown), siblings);
                ++cand;
            } else if (!e.dir) {
                if (auto key = ExtKey::from_name(name); key && seen.insert(*key).second)
                    keys.push_back(*key);
            }
            tr.nodes[id] = node;
            std::copy(name.begin(), name.end(),
                      tr.name_arena.begin() + static_cast<ptrdiff_t>(off));
            tr.frns[id] = c;
            ++id;
            off += name.size();
        });
    }
}

void Layout::type(Tree& tr, size_t piece, const std::vector<uint8_t>& generated) {
    for (size_t fi = pieces_[piece].first; fi < pieces_[piece].second; ++fi) {
        const Folder& f = folders_[fi];
        const bool g = generated[fi] != 0;
        uint32_t id = f.first;
        each_link(f.rec, f.count, [&](uint32_t k, uint32_t) {
            Node& node = tr.nodes[id++];
            if (node.is_dir()) {
                if (g) node.typ = tree::make_typ(tree::category::TEMP, 0);
                return;
            }
            ExtType t;
            if (auto key = ExtKey::from_name(m_.name_bytes(idx_.names[k])))
                t = scan::ext_type(*key);
            node.typ = treebuild::file_typ(t, g, node.has(tree::flag::SYSTEM));
        });
    }
}

void Layout::sum(Tree& tr, size_t first, size_t last) {
    // Saturating sums and maxima do not depend on the order of their terms: the same totals
    // as `treebuild::sum_totals`, each folder adding up its own children.
    for (size_t fi = first; fi < last; ++fi) {
        const Folder& f = folders_[fi];
        Node& p = tr.nodes[f.id];
        for (uint32_t id = f.first; id < f.first + f.count; ++id)
            treebuild::add_child_totals(p, tr.nodes[id]);
    }
}

Result<Tree> Layout::build(uint32_t root, std::string_view root_text) {
    auto t = Tree::with_root(root_text, tree::flag::DIR, root < n_ ? m_.infos[root].mtime : 0);
    if (!t) return t.error();
    Tree& tr = *t;
    name_bytes_ = tr.name_arena.size();
    lay_out(root);

    // Every node but the root, every name byte past the root's and every record number is
    // written by `fill`: the storage needs no clearing.
    const auto count = static_cast<size_t>(nodes_);
    Room none;
    Room& room = room_ ? *room_ : none;
    const Node top = tr.nodes[0];
    Room::take(tr.nodes, room.nodes, count, 75);
    tr.nodes[0] = top;
    const std::string top_name(tr.name_arena);
    Room::take(tr.name_arena, room.names, static_cast<size_t>(name_bytes_), 40);
    std::copy(top_name.begin(), top_name.end(), tr.name_arena.begin());
    Room::take(tr.frns, room.frns, count, 75);
    tr.frns[0] = root;
    if (folders_[0].count != 0) {
        tr.nodes[0].first_child = folders_[0].first;
        tr.nodes[0].child_count = folders_[0].count;
    }

    cand_marked_.assign(cands_.size(), 0);
    std::vector<std::vector<ExtKey>> keys(pieces_.size());
    for_pieces(pieces_.size(), [&](size_t p) { fill(tr, p, keys[p]); });

    // Extensions take their ids in order of first sight in the nodes, as one pass would give.
    for (const auto& list : keys)
        for (const ExtKey& k : list) scan::ext_type(k);
    // Generated output, from the top down: a folder is generated inside generated output or
    // when its name and the names beside it say so.
    std::vector<uint8_t> generated(folders_.size(), 0);
    for (size_t fi = 0; fi < folders_.size(); ++fi) {
        const Folder& f = folders_[fi];
        for (uint32_t ci = f.cand_begin; ci < f.cand_end; ++ci) {
            const Cand& c = cands_[ci];
            const bool g = generated[fi] != 0 || cand_marked_[ci] != 0;
            if (g) tr.nodes[c.node].typ = tree::make_typ(tree::category::TEMP, 0);
            if (c.folder != tree::NONE) generated[c.folder] = g ? 1 : 0;
        }
    }
    for_pieces(pieces_.size(), [&](size_t p) { type(tr, p, generated); });

    for (size_t level = levels_.size() - 1; level-- > 0;) {
        const auto pieces = cut(levels_[level], levels_[level + 1], block_,
                                [&](size_t i) { return folders_[i].count + 1; });
        for_pieces(pieces.size(), [&](size_t p) { sum(tr, pieces[p].first, pieces[p].second); });
    }
    tr.type_exts = ExtRegistry::init().snapshot();
    return t;
}

}  // namespace

Result<Tree> build_tree_in_blocks(const MftRecords& m, const ChildIndex& idx, uint32_t root,
                                  std::string_view root_text, uint64_t block) {
    return Layout(m, idx, block, nullptr).build(root, root_text);
}

Result<MftScan> scan_path_with(std::string_view path, uint64_t threads, uint64_t chunk_mb) {
    auto nt = scan::nt_path(path);
    if (!nt) return nt.error();
    const std::string* t = &nt->text;
    if (t->size() <= 2 || (*t)[1] != ':') return Error::unsupported("只支援本機磁碟");
    auto vol = open_mft(*t);
    if (!vol) return vol.error();
    // The storage of the index and the tree is made while the table is read.
    Room room;
    std::thread maker;
    try {
        const uint64_t records = vol->record_size ? vol->valid_data_length / vol->record_size : 0;
        maker = std::thread([&room, records] { room.make(records); });
    } catch (...) {
        // Without a thread of its own the build makes its storage as it goes.
    }
    std::optional<Result<MftRecords>> read;
    try {
        read.emplace(read_all_records(*vol, threads, chunk_mb, [](uint64_t, uint64_t) {}));
    } catch (...) {
        if (maker.joinable()) maker.join();  // a thread still running must not be dropped
        throw;
    }
    auto& table = *read;
    if (maker.joinable()) maker.join();
    if (!table) return table.error();
    const auto t0 = Clock::now();
    std::optional<Tree> tree;
    {
        // The index and the layout use as many threads as the reading did, within the workers
        // oneTBB may have (a cap under a memory limit; asked for more, it warns on stderr).
        const auto allowed = static_cast<uint64_t>(std::min<size_t>(
            static_cast<size_t>(std::max(tbb::info::default_concurrency(), 1)),
            tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
        tbb::task_arena arena(static_cast<int>(
            std::clamp<uint64_t>(table->threads, 1, std::max<uint64_t>(allowed, 1))));
        ChildIndex idx = arena.execute([&] { return index_with(*table, BLOCK_LINKS, &room); });
        auto rec = find_subtree(*table, idx, *t);
        if (!rec)
            return Error::not_found("在 MFT 裡找不到 " + *t).with_code(wincode::PATH_NOT_FOUND);
        auto built =
            arena.execute([&] { return Layout(*table, idx, BLOCK_LINKS, &room).build(*rec, *t); });
        if (!built) return built.error();
        tree = std::move(*built);
    }
    room = Room{};
    MftScan out;
    out.stats.records = table->records;
    out.stats.bytes_read = table->bytes_read;
    out.stats.read_ms = table->read_ms;
    out.stats.parse_ms = table->parse_ms;
    out.stats.threads = table->threads;
    out.stats.chunk_mb = table->chunk_mb;
    out.stats.torn = table->torn;
    out.stats.orphans = table->orphans;
    const double merge_ms = table->merge_ms;
    *table = MftRecords{};
    vol = Error{};
    tree->finish();
    out.stats.build_ms =
        merge_ms + std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.tree = std::move(*tree);
    return out;
}

Result<MftScan> scan_path(std::string_view path) {
    return scan_path_with(path, default_threads(), 8);
}

json::Value Geometry::serialize() const {
    json::Value o = json::Value::object();
    o.set("record_size", record_size);
    o.set("cluster_size", cluster_size);
    o.set("sector_size", sector_size);
    o.set("valid_data_length", valid_data_length);
    o.set("mft_start_lcn", mft_start_lcn);
    o.set("rec0_attribute_list", rec0_attribute_list);
    o.set("rec0_runs", rec0_runs);
    o.set("rec0_bytes", rec0_bytes);
    json::Value ext = json::Value::array();
    for (uint64_t r : rec0_extension_records) ext.push(r);
    o.set("rec0_extension_records", std::move(ext));
    o.set("total_runs", total_runs);
    o.set("total_bytes", total_bytes);
    json::Value w = json::Value::array();
    for (const auto& s : warnings) w.push(s);
    o.set("warnings", std::move(w));
    return o;
}

json::Value MftStats::serialize() const {
    json::Value o = json::Value::object();
    o.set("records", records);
    o.set("bytes_read", bytes_read);
    o.set("read_ms", read_ms);
    o.set("parse_ms", parse_ms);
    o.set("build_ms", build_ms);
    o.set("threads", threads);
    o.set("chunk_mb", chunk_mb);
    o.set("torn", torn);
    o.set("orphans", orphans);
    return o;
}

}  // namespace qmk::mft
