// Leader clustering, picture grouping and sequences.
//
// `cluster` tests each leader against every later position, in parallel on the shared pool.
// The picture groupings find the same neighbours faster through tables of hash pieces: when two
// 128-bit hashes differ in at most t bits and are cut into t + 1 pieces, at least one piece is
// equal in both. Every picture that shares a piece with the leader is then checked with the full
// pair test, so the groups are exactly those of the test of every pair.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <numeric>

#include "core/duplicates/simimages.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"

namespace qmk::simimages {

namespace {

using Groups = std::vector<std::vector<uint32_t>>;

// The later positions that pass against leader `i` and are not in a group yet, ascending.
using Neighbours =
    std::function<void(uint32_t i, const std::vector<char>& used, std::vector<uint32_t>& out)>;

Groups cluster_by(size_t n, const Neighbours& neighbours) {
    Groups groups;
    std::vector<char> used(n, 0);
    std::vector<uint32_t> found;
    for (uint32_t i = 0; i < n; ++i) {
        if (used[i]) continue;
        found.clear();
        neighbours(i, used, found);
        if (found.empty()) continue;
        used[i] = 1;
        std::vector<uint32_t> g{i};
        for (uint32_t j : found) {
            used[j] = 1;
            g.push_back(j);
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

// Positions below this many are tested on the calling thread.
constexpr size_t SERIAL_TESTS = 2048;

Neighbours every_pair(size_t n, const std::function<bool(uint32_t, uint32_t)>& test) {
    return [n, &test](uint32_t i, const std::vector<char>& used, std::vector<uint32_t>& out) {
        auto scan = [&](uint32_t from, uint32_t to, std::vector<uint32_t>& acc) {
            for (uint32_t j = from; j < to; ++j)
                if (!used[j] && test(i, j)) acc.push_back(j);
        };
        const auto end = static_cast<uint32_t>(n);
        if (n - i - 1 < SERIAL_TESTS) {
            scan(i + 1, end, out);
            return;
        }
        // Each piece of the range collects its own passes; joining left to right keeps them
        // ascending whatever the scheduling.
        out = tbb::parallel_reduce(
            tbb::blocked_range<uint32_t>(i + 1, end, SERIAL_TESTS), std::vector<uint32_t>{},
            [&](const tbb::blocked_range<uint32_t>& r, std::vector<uint32_t> acc) {
                scan(r.begin(), r.end(), acc);
                return acc;
            },
            [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
                a.insert(a.end(), b.begin(), b.end());
                return a;
            });
    };
}

// Positions by pieces of a 128-bit key: piece p holds the bits [p·128/m, (p+1)·128/m), bit b
// being bit b of `h` below 64 and bit b − 64 of `v` from there.
class PieceIndex {
  public:
    PieceIndex(uint32_t pieces, const std::vector<std::pair<HashPair, uint32_t>>& keys)
        : masks_(pieces), tables_(pieces) {
        for (uint32_t p = 0; p < pieces; ++p) {
            const uint32_t lo = p * 128 / pieces, hi = (p + 1) * 128 / pieces;
            for (uint32_t b = lo; b < hi; ++b) {
                if (b < 64)
                    masks_[p].h |= uint64_t{1} << b;
                else
                    masks_[p].v |= uint64_t{1} << (b - 64);
            }
            auto& t = tables_[p];
            t.reserve(keys.size());
            for (const auto& [key, pos] : keys) t.push_back({piece(key, p), pos});
            std::sort(t.begin(), t.end(), less);
        }
    }

    // Calls `visit(j)` for every position j > `after` that shares a piece with `key` (a
    // position may come once per shared piece).
    template <typename Visit>
    void lookup(const HashPair& key, uint32_t after, Visit&& visit) const {
        for (uint32_t p = 0; p < tables_.size(); ++p) {
            const auto& t = tables_[p];
            const HashPair k = piece(key, p);
            auto it = std::upper_bound(t.begin(), t.end(), Entry{k, after}, less);
            for (; it != t.end() && it->first == k; ++it) visit(it->second);
        }
    }

  private:
    using Entry = std::pair<HashPair, uint32_t>;
    static bool less(const Entry& a, const Entry& b) {
        if (a.first.h != b.first.h) return a.first.h < b.first.h;
        if (a.first.v != b.first.v) return a.first.v < b.first.v;
        return a.second < b.second;
    }
    HashPair piece(const HashPair& key, uint32_t p) const {
        return {key.h & masks_[p].h, key.v & masks_[p].v};
    }

    std::vector<HashPair> masks_;
    std::vector<std::vector<Entry>> tables_;
};

// Up to this threshold the piece tables are used (pieces of at least four bits).
constexpr uint32_t MAX_INDEXED_THRESHOLD = 31;

// Collects the candidates of leader `i` from the tables, then keeps those that pass.
class Gatherer {
  public:
    explicit Gatherer(size_t n) : seen_(n, 0) {}
    template <typename Visit>
    void add(uint32_t i, const std::vector<char>& used, Visit&& filter, uint32_t j) {
        if (used[j] || seen_[j] == i + 1 || !filter(j)) return;
        seen_[j] = i + 1;
        found_.push_back(j);
    }
    void finish(uint32_t i, const std::function<bool(uint32_t, uint32_t)>& test,
                std::vector<uint32_t>& out) {
        std::sort(found_.begin(), found_.end());
        for (uint32_t j : found_)
            if (test(i, j)) out.push_back(j);
        found_.clear();
    }

  private:
    std::vector<uint32_t> seen_;  // leader + 1 that last met the position
    std::vector<uint32_t> found_;
};

// Item indices not skipped, pictures with more pixels first, then larger files.
std::vector<uint32_t> leader_order(const std::vector<Image>& items, const std::vector<bool>& skip) {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < items.size(); ++i)
        if (i >= skip.size() || !skip[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const uint64_t pa = uint64_t{items[a].width} * items[a].height;
        const uint64_t pb = uint64_t{items[b].width} * items[b].height;
        if (pa != pb) return pa > pb;
        return items[a].size > items[b].size;
    });
    return order;
}

// Positions replaced by item indices; groups by summed size, largest first.
Groups finish_groups(const std::vector<Image>& items, const std::vector<uint32_t>& order,
                     Groups groups) {
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> sized;
    for (auto& g : groups) {
        uint64_t sum = 0;
        for (uint32_t& pos : g) {
            pos = order[pos];
            sum += items[pos].size;
        }
        sized.emplace_back(sum, std::move(g));
    }
    std::stable_sort(sized.begin(), sized.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Groups out;
    for (auto& [sum, g] : sized) out.push_back(std::move(g));
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '-' || c == '.' || c == ':' || c == '_'; }

}  // namespace

std::vector<std::vector<uint32_t>> cluster(size_t n,
                                           const std::function<bool(uint32_t, uint32_t)>& test) {
    return cluster_by(n, every_pair(n, test));
}

std::vector<std::vector<uint32_t>> group(const std::vector<Image>& items, uint32_t threshold,
                                         const std::vector<bool>& skip) {
    const std::vector<uint32_t> order = leader_order(items, skip);
    const size_t n = order.size();
    auto item = [&](uint32_t pos) -> const Image& { return items[order[pos]]; };
    const std::function<bool(uint32_t, uint32_t)> test = [&](uint32_t a, uint32_t b) {
        return similar(item(a), item(b), threshold);
    };
    if (threshold > MAX_INDEXED_THRESHOLD) return finish_groups(items, order, cluster(n, test));

    // Two pictures that are not long compare whole hashes; a pair with a long picture compares
    // strips, which both must carry: strip 0 then lies within the threshold too.
    std::vector<char> longs(n);
    std::vector<std::pair<HashPair, uint32_t>> whole, strips;
    for (uint32_t pos = 0; pos < n; ++pos) {
        const Image& im = item(pos);
        longs[pos] = is_long(im.width, im.height) ? 1 : 0;
        if (!longs[pos]) whole.push_back({im.hash, pos});
        if (im.segs) strips.push_back({(*im.segs)[0], pos});
    }
    const PieceIndex by_whole(threshold + 1, whole), by_strip(threshold + 1, strips);
    Gatherer gather(n);
    auto any = [](uint32_t) { return true; };
    auto only_long = [&](uint32_t j) { return longs[j] != 0; };
    return finish_groups(
        items, order,
        cluster_by(n, [&](uint32_t i, const std::vector<char>& used, std::vector<uint32_t>& out) {
            const Image& a = item(i);
            if (!longs[i]) {
                by_whole.lookup(a.hash, i, [&](uint32_t j) { gather.add(i, used, any, j); });
                if (a.segs)
                    by_strip.lookup((*a.segs)[0], i,
                                    [&](uint32_t j) { gather.add(i, used, only_long, j); });
            } else if (a.segs) {
                by_strip.lookup((*a.segs)[0], i, [&](uint32_t j) { gather.add(i, used, any, j); });
            }
            gather.finish(i, test, out);
        }));
}

std::vector<std::vector<uint32_t>> group_whole(const std::vector<Image>& items, uint32_t threshold,
                                               const std::vector<bool>& skip) {
    const std::vector<uint32_t> order = leader_order(items, skip);
    const size_t n = order.size();
    const std::function<bool(uint32_t, uint32_t)> test = [&](uint32_t a, uint32_t b) {
        return distance(items[order[a]].hash, items[order[b]].hash) <= threshold;
    };
    if (threshold > MAX_INDEXED_THRESHOLD) return finish_groups(items, order, cluster(n, test));
    std::vector<std::pair<HashPair, uint32_t>> keys;
    for (uint32_t pos = 0; pos < n; ++pos) keys.push_back({items[order[pos]].hash, pos});
    const PieceIndex index(threshold + 1, keys);
    Gatherer gather(n);
    auto any = [](uint32_t) { return true; };
    return finish_groups(
        items, order,
        cluster_by(n, [&](uint32_t i, const std::vector<char>& used, std::vector<uint32_t>& out) {
            index.lookup(items[order[i]].hash, i, [&](uint32_t j) { gather.add(i, used, any, j); });
            gather.finish(i, test, out);
        }));
}

std::optional<std::string> sequence_pattern(std::string_view name) {
    // Digits and separators are ASCII, and no byte of a longer UTF-8 character is: working on
    // bytes gives what working on characters gives.
    const std::string s = text::to_lower(name);
    std::string out;
    bool found = false;
    size_t i = 0;
    while (i < s.size()) {
        if (!is_digit(s[i])) {
            out.push_back(s[i++]);
            continue;
        }
        found = true;
        size_t j = i + 1;
        while (j < s.size()) {
            if (is_digit(s[j]))
                ++j;
            else if (is_separator(s[j]) && j + 1 < s.size() && is_digit(s[j + 1]))
                j += 2;
            else
                break;
        }
        out.push_back('#');
        i = j;
    }
    if (!found) return std::nullopt;
    return out;
}

std::pair<std::vector<Sequence>, std::vector<bool>> sequences(const std::vector<Image>& items) {
    std::vector<bool> used(items.size(), false);
    std::map<std::pair<std::string, std::string>, std::vector<uint32_t>> keys;
    for (uint32_t i = 0; i < items.size(); ++i) {
        const std::string& path = items[i].path;
        // The folder ends at the last separator of the path's own style: a POSIX name may hold
        // a backslash.
        const char sep = pathstyle::separator(pathstyle::of_root(path));
        const size_t cut = path.rfind(sep);
        const std::string_view folder =
            cut == std::string::npos ? std::string_view() : std::string_view(path).substr(0, cut);
        const std::string_view name = cut == std::string::npos
                                          ? std::string_view(path)
                                          : std::string_view(path).substr(cut + 1);
        std::optional<std::string> pattern = sequence_pattern(name);
        if (!pattern) continue;
        keys[{text::to_lower(folder), std::move(*pattern)}].push_back(i);
    }

    std::vector<Sequence> out;
    for (auto& [key, members] : keys) {
        if (members.size() < 5) continue;
        std::stable_sort(members.begin(), members.end(),
                         [&](uint32_t a, uint32_t b) { return items[a].path < items[b].path; });
        Sequence s;
        const std::string& first = items[members.front()].path;
        const size_t cut = first.rfind(pathstyle::separator(pathstyle::of_root(first)));
        s.folder = cut == std::string::npos ? std::string() : first.substr(0, cut);
        s.pattern = key.second;
        for (uint32_t m : members) {
            used[m] = true;
            s.total += items[m].size;
        }
        s.members = std::move(members);
        out.push_back(std::move(s));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Sequence& a, const Sequence& b) { return a.total > b.total; });
    return {std::move(out), std::move(used)};
}

}  // namespace qmk::simimages
