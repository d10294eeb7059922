// The export step of the scan command. This build has no export writers:
// asking for an export fails like an export that cannot be written, before
// any summary is printed.
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "core/export.hpp"

namespace qmk::cli {

std::string scan_export(const tree::Tree&, const ExportRequest& req) {
    std::string file = req.out ? *req.out : "Ferrovane." + std::string(export_::ext(req.format));
    console::err("匯出失敗 / export failed: " + display_text(file) +
                 ": 這個版本沒有匯出功能 / this build cannot export\n");
    end_process(exit::EXPORT_FAILED);
}

}  // namespace qmk::cli
