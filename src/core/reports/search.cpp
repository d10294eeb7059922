/*
 * Finds the nodes of a scanned tree that pass a query. `Prepared` normalises the query once: the
 * trimmed, lowered text and its mode, the pattern's literal head and tail, the lowered extensions
 * and the age cutoff. `test_node` rejects on cheap numeric and flag tests before it builds the
 * node's lowered name. `parallel_pass` splits ids 1 to count-1 into chunks for oneTBB, joins the
 * per-chunk hits in id order, then applies the `within` filter. `matching_ids` returns those ids
 * in that order, while `search` totals the hits and keeps the largest by size, then by id, both
 * descending.
 */
#include "core/reports/search.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "core/tree/text.hpp"
#include "platform/clock.hpp"

namespace qmk::search {

namespace {

// Only 'A' to 'Z' change; bytes of multi-byte UTF-8 sequences (0x80 and up) pass through as they
// are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The category sits in the top four bits of `typ`: 0x3xxx gives 3, while 0xAxxx gives 10, which
// falls outside 1 to 9 and becomes 0.
uint8_t category_of(const tree::Node& n) {
    uint8_t cat = static_cast<uint8_t>(n.typ >> 12);
    return cat >= 1 && cat <= 9 ? cat : 0;
}

using Searcher = std::boyer_moore_horspool_searcher<std::string::const_iterator>;

// The query, prepared once per call and then only read by the workers.
struct Prepared {
    // None when the trimmed text is empty, so no name test runs.
    enum class Mode { None, Substring, Pattern } mode = Mode::None;
    std::string text;
    // Set only in Substring mode, the only mode that dereferences it.
    std::optional<Searcher> searcher;
    // Pattern mode: the literal bytes before the first wildcard and, when the
    // part after the last '*' holds no '?', that part. A matching name must
    // begin and end with them, which turns most names away cheaply.
    std::string_view head;
    std::string_view tail;
    // Lowered with no leading dots: ".TXT" and "..txt" both become "txt". An all-dot entry becomes
    // empty, which matches names with no dot or ending in a dot.
    std::vector<std::string> exts;
    std::vector<uint8_t> cats;
    std::optional<uint8_t> category;
    bool files_only = false;
    bool empty_dirs = false;
    bool installers = false;
    uint64_t min_size = 0;
    uint64_t max_size = 0;
    bool age_test = false;
    uint64_t cutoff = 0;

    explicit Prepared(const Query& q);
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    // Whether `test_node` must build the lowered name at all; size, age and category tests never
    // do.
    bool needs_name() const { return !exts.empty() || installers || mode != Mode::None; }
};

Prepared::Prepared(const Query& q) {
    // The searcher and the head and tail views point into `text`, which is why
    // a prepared query is built in place and never copied or moved.
    Prepared& p = *this;
    p.text = text::to_lower(text::trim_white_space(q.text));
    if (!p.text.empty()) {
        // Any '*' or '?' makes the text a pattern for `glob_match`; otherwise it is a plain
        // substring.
        if (p.text.find_first_of("*?") != std::string::npos) {
            p.mode = Prepared::Mode::Pattern;
            const std::string_view pat = p.text;
            p.head = pat.substr(0, pat.find_first_of("*?"));
            const size_t star = pat.rfind('*');
            // A '?' after the last star matches any character, so that suffix is not literal and
            // no tail is kept. "*.log" gives head "" and tail ".log"; "a*b?c" gives head "a" and
            // no tail.
            if (star != std::string_view::npos && pat.find('?', star) == std::string_view::npos) {
                p.tail = pat.substr(star + 1);
            }
        } else {
            p.mode = Prepared::Mode::Substring;
            p.searcher.emplace(p.text.cbegin(), p.text.cend());
        }
    }
    for (const std::string& e : q.exts) {
        size_t skip = e.find_first_not_of('.');
        std::string x = skip == std::string::npos ? std::string() : e.substr(skip);
        for (char& c : x) c = ascii_lower(c);
        p.exts.push_back(std::move(x));
    }
    p.cats = q.cats;
    p.category = q.category;
    // Extensions, category sets and installers imply files only; the exact `category` does not.
    p.files_only = q.files_only || !q.exts.empty() || !q.cats.empty() || q.installers;
    p.empty_dirs = q.empty_dirs;
    p.installers = q.installers;
    p.min_size = q.min_size;
    p.max_size = q.max_size;
    if (q.older_than_days != 0) {
        p.age_test = true;
        uint64_t ref = q.now;
        if (ref == 0) {
            // With no reference time the clock is read; a negative clock value counts as 0.
            const int64_t secs = platform::unix_time_ns() / 1'000'000'000;
            ref = secs > 0 ? static_cast<uint64_t>(secs) : 0;
        }
        // Days to seconds in 64 bits, saturating at 0. Example: now 1,000,000 and 10 days give a
        // span of 864,000 and a cutoff of 136,000, so only nodes with mtime at most 136,000 pass.
        uint64_t span = static_cast<uint64_t>(q.older_than_days) * 86400;
        p.cutoff = ref >= span ? ref - span : 0;
    }
}

// Removed nodes and the root, which has no parent, never match. `name_buf` belongs to the caller
// so one range reuses its allocation.
bool test_node(const tree::Tree& tree, const Prepared& p, uint32_t id, std::string& name_buf) {
    const tree::Node& n = tree.nodes[id];
    if (n.is_removed()) return false;
    if (n.parent == tree::NONE) return false;
    const bool is_dir = (n.flags & tree::flag::DIR) != 0;
    if (p.files_only && is_dir) return false;
    if (n.size < p.min_size) return false;
    if (p.max_size != 0 && n.size > p.max_size) return false;
    if (p.age_test && n.mtime > p.cutoff) return false;
    // An outermost empty folder holds no files, is not a reparse point, and has a parent that does
    // hold files; without the parent test every folder inside an empty one would match as well.
    if (p.empty_dirs) {
        if (!is_dir || n.files != 0 || (n.flags & tree::flag::REPARSE) != 0) return false;
        if (tree.nodes[n.parent].files == 0) return false;
    }
    const uint8_t cat = category_of(n);
    if (p.category && cat != *p.category) return false;
    if (!p.cats.empty() && std::find(p.cats.begin(), p.cats.end(), cat) == p.cats.end()) {
        return false;
    }
    if (!p.needs_name()) return true;

    std::string_view raw = tree.name_bytes(id);
    // ASCII lower-casing without branches, so the compiler can vectorise it.
    name_buf.resize(raw.size());
    char* out = name_buf.data();
    for (size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        out[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
    }

    if (!p.exts.empty()) {
        // The extension is everything after the last dot, so "a.tar.gz" yields "gz". A name with
        // no dot yields an empty extension.
        size_t dot = name_buf.rfind('.');
        std::string_view ext = dot == std::string::npos
                                   ? std::string_view()
                                   : std::string_view(name_buf).substr(dot + 1);
        if (std::find(p.exts.begin(), p.exts.end(), ext) == p.exts.end()) return false;
    }
    // `is_installer_name` expects lower case, which `name_buf` now is.
    if (p.installers && !is_installer_name(name_buf)) return false;
    switch (p.mode) {
        case Prepared::Mode::None:
            return true;
        case Prepared::Mode::Substring:
            return std::search(name_buf.cbegin(), name_buf.cend(), *p.searcher) != name_buf.cend();
        case Prepared::Mode::Pattern: {
            const std::string_view name = name_buf;
            // The literal head and tail turn most names away before the full wildcard match runs.
            if (!name.starts_with(p.head) || !name.ends_with(p.tail)) return false;
            return glob_match(p.text, name);
        }
    }
    // Reached only if `mode` holds a value outside the enum.
    return false;
}

// The size travels with the id, so ranking needs no second read of the node array.
struct Hit {
    uint64_t size;
    uint32_t id;
};

void scan_range(const tree::Tree& tree, const Prepared& p, uint32_t begin, uint32_t end,
                std::vector<Hit>& out) {
    std::string name_buf;
    for (uint32_t id = begin; id < end; ++id) {
        if (test_node(tree, p, id, name_buf)) out.push_back({tree.nodes[id].size, id});
    }
}

// Matches in ascending id order, after the `within` filter.
std::vector<Hit> parallel_pass(const tree::Tree& tree, const Query& q) {
    // Built in place and shared by const reference with every worker; it outlives the parallel
    // loop.
    const Prepared p(q);
    const size_t count = tree.nodes.size();
    std::vector<Hit> hits;
    if (count > 1) {
        // Id 0 is skipped. Example: 10,001 nodes give a span of 10,000 and 2 chunks, bounded at 1,
        // 5001 and 10001. A span below MIN_CHUNK gives a single chunk.
        const size_t span = count - 1;  // ids 1 .. count-1
        const size_t chunks = std::max<size_t>(1, span / MIN_CHUNK);
        std::vector<std::vector<Hit>> parts(chunks);
        auto bound = [&](size_t c) { return static_cast<uint32_t>(1 + span * c / chunks); };
        try {
            // Each chunk writes only its own `parts[c]`, so no locking is needed, and joining the
            // parts in chunk order gives ascending ids.
            tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
                scan_range(tree, p, bound(c), bound(c + 1), parts[c]);
            });
        } catch (const std::exception&) {
            // The pool could not run the work (out of memory, most likely):
            // do it here instead, so the answer stays whole.
            for (size_t c = 0; c < chunks; ++c) {
                // Drops anything a chunk stored before the throw, so no hit is counted twice.
                parts[c].clear();
                scan_range(tree, p, bound(c), bound(c + 1), parts[c]);
            }
        }
        size_t total = 0;
        for (const auto& part : parts) total += part.size();
        hits.reserve(total);
        for (const auto& part : parts) hits.insert(hits.end(), part.begin(), part.end());
    }
    // A `within` id at or past the node count is ignored and every hit is kept. The walk starts at
    // the hit's parent, so the `within` node itself never matches.
    if (q.within != 0 && q.within < count) {
        std::erase_if(hits, [&](const Hit& h) {
            uint32_t cur = tree.nodes[h.id].parent;
            // A parent chain never has more links than there are nodes, which
            // also ends the walk on a damaged tree that holds a cycle.
            for (size_t steps = 0; cur != tree::NONE && steps < count; ++steps) {
                if (cur == q.within) return false;
                // An out-of-range parent ends the walk, and that hit is dropped.
                if (cur >= count) break;
                cur = tree.nodes[cur].parent;
            }
            return true;
        });
    }
    return hits;
}

}  // namespace

bool is_installer_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = name.substr(dot + 1);
    if (ext == "msi" || ext == "msix" || ext == "appx" || ext == "msixbundle" ||
        ext == "appxbundle") {
        return true;
    }
    // An .exe counts only when its name contains one of the installer words.
    if (ext != "exe") return false;
    return name.find("setup") != std::string_view::npos ||
           name.find("install") != std::string_view::npos ||
           name.find("安裝") != std::string_view::npos;
}

std::vector<uint32_t> matching_ids(const tree::Tree& tree, const Query& query) {
    std::vector<Hit> hits = parallel_pass(tree, query);
    std::vector<uint32_t> ids;
    ids.reserve(hits.size());
    for (const Hit& h : hits) ids.push_back(h.id);
    return ids;
}

Found search(const tree::Tree& tree, const Query& query) {
    const uint64_t start = platform::monotonic_ns();
    std::vector<Hit> hits = parallel_pass(tree, query);
    Found found;
    found.total = hits.size();
    for (const Hit& h : hits) found.total_size += h.size;

    // k is the number of ids returned.
    const size_t k = query.limit == 0 ? DEFAULT_LIMIT : query.limit;
    // Size descending, then id descending: a total order, so equal sizes still rank the same way
    // every run.
    auto larger = [](const Hit& a, const Hit& b) {
        return a.size != b.size ? a.size > b.size : a.id > b.id;
    };
    // With more than k hits, `nth_element` moves the k largest to the front unsorted, and only
    // those are sorted. For 2000 hits and k of 500, 500 are sorted, not 2000.
    if (hits.size() > k) {
        std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(),
                         larger);
        hits.resize(k);
    }
    std::sort(hits.begin(), hits.end(), larger);
    found.ids.reserve(hits.size());
    for (const Hit& h : hits) found.ids.push_back(h.id);
    found.elapsed_ms = platform::elapsed_ms(start);
    return found;
}

}  // namespace qmk::search
