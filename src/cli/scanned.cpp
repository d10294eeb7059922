#include "cli/scanned.hpp"

#include <utility>

#include "cli/args.hpp"
#include "cli/console.hpp"

namespace qmk::cli {

scan::ScanResult scan_or_fail(const std::string& path, const scan::ScanOptions& opts,
                              platform::DirLister& lister) {
    auto r = scan::scan(path, opts, lister);
    if (!r) {
        console::err("掃描失敗 / scan failed: " + r.error().message + "\n");
        end_process(exit::FAILED);
    }
    if (r->state->root_lost.load()) {
        console::err("掃描失敗 / scan failed: " + display_text(r->stats.root) +
                     ": 資料夾在掃描途中不見了 / the folder went away during the scan\n");
        end_process(exit::FAILED);
    }
    return std::move(*r);
}

void scan_locked(const std::string& path, Scanned& s) {
    s.result = scan_or_fail(path);
    s.guard.emplace(s.result.state->tree.lock());
    if (s.tree().style() == pathstyle::Style::Windows)
        if (auto nt = scan::nt_path(path)) s.native_root = nt->native;
}

}  // namespace qmk::cli
