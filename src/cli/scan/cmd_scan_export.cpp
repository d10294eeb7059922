// The export step of the scan command: the folder table of the scanned root (or the HTML
// space report) written to the --out file or to a default file in the current folder.
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/scan/scan_export.hpp"
#include "core/common/wtf8.hpp"
#include "core/reports/export_table.hpp"
#include "core/reports/export_write.hpp"
#include "core/reports/report_html.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "core/tree/tree.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace qmk::cli {
namespace {

// The longest file name in bytes that the file systems take (Linux counts bytes, Windows
// UTF-16 units, never more than the bytes).
constexpr size_t MAX_FILE_NAME = 255;

bool trimmed(char32_t cp) { return cp == U'_' || cp == U'.' || text::is_white_space(cp); }

/// The code point at `i` of well-formed text, and its length in `len`.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    const wtf8::Decoded d = wtf8::decode_at(s, i);
    len = d.len == 0 ? 1 : d.len;
    return d.code_point;
}

}  // namespace

std::string safe_name(std::string_view name) {
    std::string s;
    // Control characters (C0, DEL, C1) have no place in a file name either.
    wtf8::for_each_code_point(wtf8::to_utf8_lossy(name), [&s](uint32_t cp) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            s.push_back('_');
        else
            wtf8::push_code_point(s, cp);
    });
    for (char& c : s) {
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    // Trim from the front, then from the back, one code point at a time.
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 0;
        if (!trimmed(decode_at(s, begin, len))) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t len = 0;
        if (!trimmed(decode_at(s, start, len))) break;
        end = start;
    }
    s = s.substr(begin, end - begin);
    return s.empty() ? "掃描" : s;
}

std::string export_folder_name(std::string_view path_arg, std::string_view root) {
    const pathstyle::Style style = pathstyle::of_root(path_arg);
    std::string_view p = path_arg;
    // A root ("/", "C:\", "C:") or nothing has no name of its own, nor has "..".
    while (pathstyle::parent(style, p)) {
        const std::string_view last = pathstyle::last_component(style, p);
        if (last == "..") break;
        if (last != ".") return std::string(last);
        p = p.substr(0, static_cast<size_t>(last.data() - p.data()));  // "dir/." names dir
    }
    return std::string(root);
}

std::string default_export_name(std::string_view folder_name, uint64_t now,
                                export_::Format format) {
    const export_::LocalTime t = export_::local_time(now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%u%02u%02u-%02u%02u", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute});
    const std::string ext(export_::ext(format));
    std::string name = safe_name(folder_name);
    // The whole name within the file system's limit of 255 bytes: a long folder name is cut
    // at a character boundary, then trimmed again.
    const size_t room =
        MAX_FILE_NAME - (std::strlen("Ferrovane--.") + std::strlen(stamp) + ext.size());
    if (name.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = safe_name(std::string_view(name).substr(0, cut));
    }
    return "Ferrovane-" + name + "-" + stamp + "." + ext;
}

namespace {

// Writes the export and names its file in `file` as soon as it is known.
std::string write_export(const tree::Tree& tree, const ExportRequest& req,
                         const export_::FileWriter& writer, std::string& file) {
    export_::Table table = export_::children_table(tree, 0);
    if (req.top && *req.top < table.rows.size()) table.rows.resize(static_cast<size_t>(*req.top));

    const int64_t ns = platform::unix_time_ns();
    const uint64_t now = ns > 0 ? static_cast<uint64_t>(ns / 1000000000) : 0;

    file = req.out
               ? *req.out
               : default_export_name(export_folder_name(req.path_arg, req.root), now, req.format);

    std::optional<export_::Report> report;
    if (req.format == export_::Format::Html) report = export_::report(tree, 0, now);

    Status written = export_::write(req.format, table, report ? &*report : nullptr, file, writer);
    if (!written) {
        console::err("匯出失敗 / export failed: " + display_text(file) + ": " +
                     written.error().message + "\n");
        end_process(exit::EXPORT_FAILED);
    }
    auto abs = platform::absolute_path(file);
    return abs ? *abs : file;
}

}  // namespace

std::string scan_export(const tree::Tree& tree, const ExportRequest& req,
                        const export_::FileWriter& writer) {
    std::string file;
    try {
        return write_export(tree, req, writer, file);
    } catch (const std::bad_alloc&) {
        // The table, the report and the rendered bytes are gone by now, and no file is left:
        // the bytes are rendered whole before the file is opened, and a failed write removes
        // it. The tree itself was whole; what did not fit is the export.
        std::string text = "匯出失敗 / export failed: ";
        if (!file.empty()) text += display_text(file) + ": ";
        text += std::string(EXPORT_NO_MEMORY) + "\n";
        console::err(text);
        end_process(exit::FAILED);
    }
}

}  // namespace qmk::cli
