/*
 * Turns a filled ScanReport into the scan command's two outputs and only reads the record.
 * report_json builds one JSON object of scalar members, then the largest items as an array of
 * objects, then the export path when there is one. report_lines builds the text summary as
 * separate strings: one totals line, one line per top item, then the export line. The caller picks
 * one form and prints it, so both must follow the same record.
 */
#include "cli/scan/scan_report.hpp"

#include "cli/args.hpp"
#include "cli/textfmt.hpp"
#include "core/reports/export.hpp"

namespace qmk::cli {

json::Value report_json(const ScanReport& r) {
    // The array is filled first and moved into the object after every scalar member, so "top"
    // comes after the totals in the written order.
    json::Value top = json::Value::array();
    for (const TopItem& t : r.top) {
        json::Value item = json::Value::object();
        item.set("name", t.name);
        item.set("size", t.size);
        item.set("alloc", t.alloc);
        item.set("files", t.files);
        item.set("dirs", t.dirs);
        top.push(std::move(item));
    }
    json::Value v = json::Value::object();
    v.set("root", r.root);
    v.set("files", r.files);
    v.set("folders", r.folders);
    v.set("reparse_folders", r.reparse_folders);
    v.set("size_bytes", r.size_bytes);
    v.set("size_gib", r.size_gib);
    v.set("allocated_bytes", r.allocated_bytes);
    v.set("allocated_gib", r.allocated_gib);
    v.set("elapsed_ms", r.elapsed_ms);
    v.set("files_per_sec", r.files_per_sec);
    v.set("threads", r.threads);
    v.set("errors", r.errors);
    v.set("nodes", r.nodes);
    v.set("index_bytes", r.index_bytes);
    v.set("bytes_per_node", r.bytes_per_node);
    v.set("peak_working_set_mb", r.peak_working_set_mb);
    v.set("peak_private_mb", r.peak_private_mb);
    v.set("top", std::move(top));
    if (r.exported) v.set("exported", *r.exported);
    return v;
}

std::vector<std::string> report_lines(const ScanReport& r) {
    std::vector<std::string> lines;
    // Elapsed time and peak RSS show no decimals here, though the record keeps one. The size goes
    // through export_::size_text instead of the GiB field.
    lines.push_back(display_text(r.root) + ": " + std::to_string(r.files) + " files, " +
                    std::to_string(r.folders) + " folders, " + export_::size_text(r.size_bytes) +
                    " in " + fmt::fixed(r.elapsed_ms, 0) + " ms with " + std::to_string(r.threads) +
                    " threads; peak RSS " + fmt::fixed(r.peak_working_set_mb, 0) + " MB\n");
    for (const TopItem& t : r.top) {
        // The size and file count are right-aligned in 10 and 9 character columns, so the names
        // start in one column while both values fit.
        lines.push_back("  " + fmt::right(export_::size_text(t.size), 10) + "  " +
                        fmt::right(std::to_string(t.files), 9) + " files  " + display_text(t.name) +
                        "\n");
    }
    if (r.exported) lines.push_back("已匯出 / exported: " + display_text(*r.exported) + "\n");
    return lines;
}

}  // namespace qmk::cli
