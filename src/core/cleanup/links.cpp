#include "core/cleanup/links.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <utility>

#include "core/common/wtf8.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/fileid.hpp"

namespace qmk::links {
namespace {

struct File {
    std::string path;
    uint64_t size = 0;
};

struct Plan {
    std::vector<File> exact;
    std::vector<File> picks;
    uint64_t total = 0;
    uint64_t files = 0;
    uint64_t remainder_bytes = 0;  // S: the bytes of the files not read exactly
};

// round(v) half away from zero, saturated to the u64 range.
uint64_t round_sat(double v) {
    if (!(v > 0)) return 0;
    const double r = std::round(v);
    if (r >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(r);
}

Plan plan_group(const Tree& tree, std::span<const uint32_t> ids, uint64_t budget,
                std::string_view native_root) {
    std::vector<std::pair<uint32_t, uint64_t>> files;
    for (uint32_t id : ids) {
        if (id >= tree.len()) continue;
        tree.walk(id, [&](uint32_t f) {
            const uint64_t size = tree.node(f).size;
            if (size > 0) files.emplace_back(f, size);
        });
    }
    Plan p;
    p.files = files.size();
    for (const auto& f : files) p.total += f.second;
    const auto file_of = [&](const std::pair<uint32_t, uint64_t>& f) {
        return File{pathstyle::native_path(tree, f.first, native_root), f.second};
    };
    if (budget != 0 && files.size() > budget) {
        std::stable_sort(files.begin(), files.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        const uint64_t k = budget / 10;
        const uint64_t n_picks = budget - k;
        for (uint64_t i = 0; i < k; ++i) p.exact.push_back(file_of(files[i]));
        const uint64_t rest = files.size() - k;
        for (uint64_t i = k; i < files.size(); ++i) p.remainder_bytes += files[i].second;
        const double step = static_cast<double>(rest) / static_cast<double>(n_picks);
        for (uint64_t i = 0; i < n_picks; ++i) {
            uint64_t at = static_cast<uint64_t>(std::floor(static_cast<double>(i) * step));
            if (at >= rest) at = rest - 1;
            p.picks.push_back(file_of(files[k + at]));
        }
    } else {
        for (const auto& f : files) p.exact.push_back(file_of(f));
    }
    return p;
}

std::vector<LinkQuery> read_list(const std::vector<File>& list, Progress& progress,
                                 const StatFn& stat) {
    std::vector<LinkQuery> out(list.size());
    const auto body = [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
            if (progress.stop.load(std::memory_order_relaxed)) continue;
            out[i] = stat(list[i].path);
            progress.done.fetch_add(1, std::memory_order_relaxed);
        }
    };
    try {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, list.size(), 64), body);
    } catch (const std::exception&) {
        // The pool failed (out of memory): ask on this thread, skipping what was asked.
        for (size_t i = 0; i < list.size(); ++i) {
            if (out[i].state != LinkQuery::State::Unread) continue;
            if (progress.stop.load(std::memory_order_relaxed)) continue;
            out[i] = stat(list[i].path);
            progress.done.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return out;
}

HonestGroup count_group(const Plan& p, Progress& progress, const StatFn& stat) {
    HonestGroup g;
    g.total = p.total;
    g.files = p.files;

    struct Seen {
        uint64_t size;
        uint32_t links;
        uint64_t seen;
    };
    std::map<std::pair<uint64_t, uint64_t>, Seen> linked;  // (device, file number)
    uint64_t freed = 0, read_bytes = 0, unread_bytes = 0;
    const std::vector<LinkQuery> exact = read_list(p.exact, progress, stat);
    for (size_t i = 0; i < exact.size(); ++i) {
        const LinkQuery& q = exact[i];
        const uint64_t size = p.exact[i].size;
        if (q.state == LinkQuery::State::Unread) {
            unread_bytes += size;
            continue;
        }
        read_bytes += size;
        ++g.checked_files;
        if (q.state == LinkQuery::State::Failed) {
            ++g.unknown_files;
            freed += size;
        } else if (q.links <= 1) {
            freed += size;
        } else {
            ++g.linked_files;
            g.linked_bytes += size;
            auto [it, fresh] = linked.try_emplace({q.dev, q.ino}, Seen{size, q.links, 1});
            if (!fresh) ++it->second.seen;
        }
    }
    for (const auto& [key, s] : linked)
        if (s.seen >= s.links) freed += s.size;
    if (unread_bytes > 0) {
        freed += read_bytes == 0
                     ? unread_bytes
                     : round_sat(static_cast<double>(freed) * static_cast<double>(unread_bytes) /
                                 static_cast<double>(read_bytes));
        g.partial = true;
        g.estimated = true;
    } else {
        g.estimated = !p.picks.empty();
    }

    if (!p.picks.empty()) {
        const std::vector<LinkQuery> picks = read_list(p.picks, progress, stat);
        uint64_t sample_bytes = 0, sample_freed = 0;
        for (size_t i = 0; i < picks.size(); ++i) {
            const LinkQuery& q = picks[i];
            const uint64_t size = p.picks[i].size;
            if (q.state == LinkQuery::State::Unread) {
                g.partial = true;
                continue;
            }
            ++g.checked_files;
            sample_bytes += size;
            if (q.state == LinkQuery::State::Failed) {
                ++g.unknown_files;
                sample_freed += size;
            } else if (q.links <= 1) {
                sample_freed += size;
            } else {
                ++g.linked_files;  // a sampled linked file is taken as kept
            }
        }
        const uint64_t s = p.remainder_bytes;
        if (sample_bytes > 0) {
            const uint64_t e =
                round_sat(static_cast<double>(sample_freed) * static_cast<double>(s) /
                          static_cast<double>(sample_bytes));
            if (e < s) g.linked_bytes += s - e;
            freed += e;
        } else {
            freed += s;
        }
    }
    g.freed = std::min(g.total, freed);
    g.shared = g.total - g.freed;
    return g;
}

}  // namespace

LinkQuery stat_by_name(const std::string& path) {
    auto id = platform::file_identity(path);
    if (!id) return LinkQuery::failed();
    return LinkQuery::ok(id->dev, id->ino, id->nlink);
}

std::vector<HonestGroup> honest_budget_with(const Tree& tree,
                                            std::span<const std::vector<uint32_t>> items,
                                            Progress& progress, uint64_t budget, const StatFn& stat,
                                            std::string_view native_root) {
    std::vector<Plan> plans;
    plans.reserve(items.size());
    uint64_t planned = 0;
    for (const auto& group : items) {
        plans.push_back(plan_group(tree, group, budget, native_root));
        planned += plans.back().exact.size() + plans.back().picks.size();
    }
    progress.planned.store(planned);
    std::vector<HonestGroup> out;
    out.reserve(plans.size());
    for (const Plan& p : plans) out.push_back(count_group(p, progress, stat));
    return out;
}

std::vector<HonestGroup> honest_budget(const Tree& tree,
                                       std::span<const std::vector<uint32_t>> items,
                                       Progress& progress, uint64_t budget,
                                       std::string_view native_root) {
    return honest_budget_with(tree, items, progress, budget, stat_by_name, native_root);
}

std::u16string nt_path(const Tree& tree, uint32_t node) {
    std::u16string out;
    if (tree.empty() || node >= tree.len()) return out;
    const std::string root = wtf8::to_utf8_lossy(tree.name_bytes(0));
    if (root.starts_with("\\\\")) {
        out = u"\\??\\UNC\\";
        wtf8::to_wide(std::string_view(root).substr(2), out);
    } else {
        out = u"\\??\\";
        wtf8::to_wide(root, out);
    }
    const std::vector<uint32_t> chain = tree.chain(node);
    for (size_t i = 1; i < chain.size(); ++i) {
        if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
        wtf8::to_wide(tree.name_bytes(chain[i]), out);
    }
    return out;
}

}  // namespace qmk::links
