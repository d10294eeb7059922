/*
 * Finds leftovers of test runs in the data folder: index files, history entries, marks and
 * hash-cache entries whose paths contain a fixture marker. `clean` runs four steps in a fixed
 * order, and each fills the shared `Cleanup` with what it removed and what it kept. With `apply`
 * false nothing is written, so the same pass serves as a report. A step that fails ends the run,
 * and changes already made by earlier steps stay.
 */
#include "core/fileops/testdata.hpp"

#include <array>

#include "core/common/wtf8.hpp"
#include "core/duplicates/dupes.hpp"
#include "core/fileops/history.hpp"
#include "core/fileops/tags.hpp"
#include "core/tree/index.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"
#include "platform/remove.hpp"

namespace qmk::testdata {
namespace {

// `is_test_path` lowercases the path and turns '/' into '\\' before searching, so these are
// written in lowercase with backslashes; "/Work/Artifacts/Fixtures/a" matches the third.
constexpr std::array<std::string_view, 3> MARKERS = {
    "\\rs-quaymark-fixtures", "\\rs-quaymark-testdata", "\\artifacts\\fixtures"};

std::string in_folder(const std::string& folder, std::string_view name) {
    return pathstyle::join(pathstyle::of_root(folder), folder, name);
}

bool exists(const std::string& path) { return platform::stat_path(path, true).has_value(); }

// Only an extension of exactly "qmki", after a dot that does not start the name.
bool is_index_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    // "a.b.qmki" matches; ".qmki" has its dot at 0 and "a.QMKI" differs in case, so neither does.
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "qmki";
}

std::string index_root(const std::string& path) {
    auto file = platform::ReadHandle::open(path);
    // An empty root means the file could not be opened or its header read, and `clean_indexes`
    // then keeps the file.
    if (!file) return {};
    auto header = index::load_index_header(std::move(*file));
    return header ? header->root : std::string();
}

Status clean_indexes(const std::string& data_dir, bool apply, Cleanup& out) {
    const std::string folder = in_folder(data_dir, "index");
    auto names = platform::list_dir_names(folder);
    // A missing or unlistable index folder is not an error; the step just reports nothing.
    if (!names) return {};
    for (const std::string& raw : *names) {
        if (!is_index_name(raw)) continue;
        const std::string path = in_folder(folder, raw);
        std::string name = wtf8::to_utf8_lossy(raw);
        std::string root = index_root(path);
        if (!root.empty() && is_test_path(root)) {
            if (apply) {
                Status s = platform::remove_entry(path);
                // A failed removal stops the whole cleanup; index files removed earlier in this
                // loop stay removed.
                if (!s) return s;
            }
            out.indexes_removed.emplace_back(std::move(name), std::move(root));
        } else {
            out.indexes_kept.emplace_back(std::move(name), std::move(root));
        }
    }
    return {};
}

bool is_test_entry(const history::Entry& e) {
    for (const history::Item& it : e.items) {
        if (is_test_path(it.path)) return true;
    }
    // An entry is a test entry when any item, or its optional target, is a test path.
    return e.target && is_test_path(*e.target);
}

Status clean_history(const std::string& data_dir, bool apply, Cleanup& out) {
    const std::string path = in_folder(data_dir, "history.json");
    if (!exists(path)) return {};
    history::History h = history::History::load(path);
    std::vector<history::Entry> kept;
    for (history::Entry& e : h.entries) {
        if (is_test_entry(e)) {
            // Reported as its kind and first item path, or the kind and a trailing space when it
            // has no items.
            out.history_removed.push_back(e.kind + " " + (e.items.empty() ? "" : e.items[0].path));
        } else {
            kept.push_back(std::move(e));
        }
    }
    out.history_kept = kept.size();
    const bool removed = kept.size() != h.entries.size();
    h.entries = std::move(kept);
    // The file is rewritten only when something was actually dropped, so a clean file keeps its
    // bytes.
    if (apply && removed) return h.save(path);
    return {};
}

Status clean_tags(const std::string& data_dir, bool apply, Cleanup& out) {
    const std::string path = in_folder(data_dir, "tags.json");
    if (!exists(path)) return {};
    tags::Tags t = tags::Tags::load(path);
    std::vector<tags::Tag> kept;
    for (tags::Tag& tag : t.list) {
        if (is_test_path(tag.path)) {
            out.tags_removed.push_back(tag.path);
        } else {
            kept.push_back(std::move(tag));
        }
    }
    out.tags_kept = kept.size();
    const bool removed = kept.size() != t.list.size();
    t.list = std::move(kept);
    if (apply && removed) return t.save(path);
    return {};
}

Status clean_hash_cache(const std::string& data_dir, bool apply, Cleanup& out) {
    const std::string path = in_folder(data_dir, "hash-cache.bin");
    if (!exists(path)) return {};
    dupes::HashCache cache = dupes::HashCache::load(path);
    const size_t before = cache.len();
    // `retain` keeps the keys for which the predicate is true, so test paths are dropped.
    cache.retain([](const dupes::HashKey& k) { return !is_test_path(k.path); });
    out.hash_entries_kept = cache.len();
    out.hash_entries_removed = before - cache.len();
    if (apply && out.hash_entries_removed > 0) return cache.save(path);
    return {};
}

}  // namespace

bool is_test_path(std::string_view path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    text = text::to_lower(text);
    for (std::string_view m : MARKERS) {
        if (text.find(m) != std::string::npos) return true;
    }
    return false;
}

Result<Cleanup> clean(const std::string& data_dir, bool apply) {
    Cleanup out;
    // On the first failing step its error is returned and later steps do not run; the `Cleanup`
    // filled so far is not returned.
    for (auto step : {clean_indexes, clean_history, clean_tags, clean_hash_cache}) {
        Status s = step(data_dir, apply, out);
        if (!s) return std::move(s).error();
    }
    return out;
}

}  // namespace qmk::testdata
