// The parts of removal that both backends share: the guard of the test jail,
// the display paths of a listing, and the order in which a whole tree goes.
#include "platform/remove.hpp"

#include <algorithm>
#include <atomic>

namespace qmk::platform {
namespace {

std::atomic<RemovalGuard> g_guard{nullptr};

}  // namespace

void install_removal_guard(RemovalGuard guard) { g_guard.store(guard); }

RemovalGuard removal_guard() { return g_guard.load(std::memory_order_relaxed); }

std::string RemovalTree::folder_path(const TreeListing& listing, uint32_t folder) const {
    const char sep = !root_.empty() && root_.front() == '/' ? '/' : '\\';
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
    const char sep = !root_.empty() && root_.front() == '/' ? '/' : '\\';
    std::string out = folder_path(listing, listing.entries[entry].folder);
    if (out.empty() || out.back() != sep) out += sep;
    out += listing.entries[entry].name;
    return out;
}

Status RemovalTree::remove_everything(TreeListing& l) const {
    Status first;
    auto keep = [&](const Status& s) {
        if (!s && first) first = s;
    };
    // Listing appends the folders it finds, so the loop reaches them too.
    for (uint32_t f = 0; f < l.folders.size(); ++f) keep(list(l, f));
    remove_entries(
        l, 0, l.entries.size(), [](size_t) { return true; },
        [&](size_t, const Status& s) { keep(s); });
    // Every folder is listed after its parent: backwards, each goes before its parent.
    for (size_t f = l.folders.size(); f-- > 0;) keep(remove_folder(l, static_cast<uint32_t>(f)));
    return first;
}

}  // namespace qmk::platform
