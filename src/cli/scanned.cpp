#include "cli/scanned.hpp"

#include <string_view>
#include <utility>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/shortage.hpp"

namespace qmk::cli {

void scan_failed(std::string_view message) {
    // The walk's own words for a tree it could not hold, with the English beside them.
    std::string_view english;
    if (message == scan::NO_MEMORY) {
        english = " / not enough memory to hold the whole tree";
    } else if (message == scan::NO_DESCRIPTORS) {
        english = " / not enough file descriptors to open the folders";
    } else if (message == scan::TOO_MANY_ENTRIES) {
        english = " / the tree has more entries or name bytes than a tree can hold";
    }
    console::err("掃描失敗 / scan failed: " + std::string(message) + std::string(english) + "\n");
    end_process(exit::FAILED);
}

namespace {

// The scan's result, or the end of the command for a failed walk or a root gone meanwhile.
scan::ScanResult whole_or_fail(Result<scan::ScanResult> r) {
    if (!r) scan_failed(r.error().message);
    if (r->state->root_lost.load()) {
        console::err("掃描失敗 / scan failed: " + display_text(r->stats.root) +
                     ": 資料夾在掃描途中不見了 / the folder went away during the scan\n");
        end_process(exit::FAILED);
    }
    return std::move(*r);
}

}  // namespace

scan::ScanResult scan_or_fail(const std::string& path, const scan::ScanOptions& opts,
                              platform::DirLister& lister) {
    return whole_or_fail(scan::scan(path, opts, lister));
}

scan::ScanResult scan_or_end(const std::string& path, const scan::ScanOptions& opts) {
    auto r = scan::scan(path, opts);
    if (!r) end_if_short(r.error());
    return whole_or_fail(std::move(r));
}

void scan_locked(const std::string& path, Scanned& s) {
    s.result = scan_or_end(path);
    s.guard.emplace(s.result.state->tree.lock());
    if (s.tree().style() == pathstyle::Style::Windows)
        if (auto nt = scan::nt_path(path)) s.native_root = nt->native;
}

}  // namespace qmk::cli
