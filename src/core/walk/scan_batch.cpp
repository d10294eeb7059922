/*
 * Fills a reusable DirBatch with one folder's listing. Each entry's name is appended to `names` in
 * WTF-8 and classified into a Node that records its name offset and length. The entry is also
 * added to the batch's file, folder, size and newest-time totals. Folders that are neither links
 * nor mount points also get a SubdirEntry with their source-form name and a lower-cased name.
 * read_directory feeds a listing in through a sink, and mark_generated runs afterwards because it
 * needs every sibling name.
 */
#include "core/walk/scan_batch.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "core/common/wtf8.hpp"
#include "core/tree/text.hpp"
#include "core/tree/treebuild.hpp"

namespace qmk::scan {

using tree::flag::PENDING;

// Zero and negative times become 0, and larger ones saturate: 5000000000 gives 0xFFFFFFFF.
uint32_t clamp_mtime(int64_t s) {
    if (s <= 0) return 0;
    if (s > 0xFFFFFFFFll) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(s);
}

void DirBatch::clear() {
    nodes.clear();
    names.clear();
    sub_names.clear();
    wide_names.clear();
    subdirs.clear();
    // The containers keep their capacity, so a worker reusing the batch mostly avoids
    // reallocating.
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
    // The name was appended just before this call, so names.size() - name_off is exactly this
    // entry's byte length.
    n.flags |= tree::name_len_bits(names.size() - name_off);
    // A folder to enter waits for its own listing.
    if (e.dir && !e.reparse) n.flags |= PENDING;
    // Folders count toward `newest` but add nothing to size or alloc.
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
    // This is the same test that sets PENDING in push_node, so each pending node gets one
    // SubdirEntry whose index points back at it.
    if ((attrs & ATTR_DIRECTORY) && !(attrs & ATTR_REPARSE_POINT)) {
        SubdirEntry e;
        e.index = static_cast<uint32_t>(nodes.size() - 1);
        e.name_start = static_cast<uint32_t>(sub_names.size());
        // The length is in bytes here and in UTF-16 units in push_wide, matching the string that
        // name_start indexes.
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
        // Names starting with a dot are marked hidden, as POSIX listings treat them.
        if (!e.name.empty() && e.name.front() == '.') attrs |= ATTR_HIDDEN;
        if (e.system) attrs |= ATTR_SYSTEM;
        if (e.is_dir) attrs |= ATTR_DIRECTORY;
        if (e.reparse) attrs |= ATTR_REPARSE_POINT;
        const std::size_t subdirs = b_.subdirs.size();
        b_.push_native(e.name, attrs, e.size, e.alloc, clamp_mtime(e.mtime), generated_);
        // A grown count means push_native just added a subfolder, so back() is this entry's
        // SubdirEntry.
        if (b_.subdirs.size() != subdirs) {
            b_.subdirs.back().dev = e.dev;
            b_.subdirs.back().ino = e.ino;
        }
    }

  private:
    DirBatch& b_;
    bool generated_;
};

}  // namespace

Status read_directory(platform::DirLister& lister, const platform::DirPlace& place, DirBatch& batch,
                      bool generated, platform::DirRef* keep) {
    BatchSink sink(batch, generated);
    return lister.list_in(place, sink, keep);
}

void mark_generated(DirBatch& batch) {
    std::optional<std::vector<std::string>> all;
    // The lower-cased sibling list is built only on first request, once per batch, and `all` keeps
    // the returned reference alive.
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

}  // namespace qmk::scan
