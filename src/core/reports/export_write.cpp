#include "core/reports/export_write.hpp"

#include "core/common/datadir.hpp"
#include "core/common/wtf8.hpp"
#include "core/reports/csv.hpp"
#include "core/reports/export_xlsx.hpp"
#include "core/reports/report_html.hpp"
#include "core/walk/sys.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/outfile.hpp"
#include "platform/path.hpp"
#include "platform/pathtext.hpp"

namespace qmk::export_ {
namespace {

/// The folder a file was to go into: empty for a bare name.
std::string folder_of(const std::string& path) {
    return platform::parent_path(path).value_or(std::string());
}

/// Where the space ran out: the drive ("C:") of a Windows path, else the folder the file
/// was to go into, made absolute.
std::string drive_text(const std::string& path) {
    if (auto drive = pathstyle::drive_letter(path); !drive.empty()) return std::string(drive);
    std::string parent = folder_of(path);
    if (parent.empty()) parent = ".";
    auto abs = platform::absolute_path(parent);
    return wtf8::to_utf8_lossy(abs ? *abs : parent);
}

/// The folder that a path written with a trailing separator names ("/tmp/out/" names
/// "/tmp/out"); nothing for a path that ends with a name.
std::optional<std::string> folder_named(const std::string& path) {
    const pathstyle::Style style = pathstyle::of_root(path);
    size_t end = path.size();
    while (end > 1 && pathstyle::is_separator(style, path[end - 1])) --end;
    if (end == path.size()) return std::nullopt;
    return path.substr(0, end);
}

/// The nearest folder on the way to `path` that exists and is not a folder (a file
/// where a folder should be); nothing when the nearest one that exists is a folder. A
/// path written with a trailing separator leads through its own last name too.
std::optional<std::string> file_on_the_way(const std::string& path) {
    std::optional<std::string> at = folder_named(path);
    if (!at) at = folder_of(path);
    while (at && !at->empty()) {
        if (auto facts = platform::stat_path(*at, true)) {
            if (facts->is_dir) return std::nullopt;
            return at;
        }
        at = platform::parent_path(*at);
    }
    return std::nullopt;
}

std::string missing_folder_text(const std::string& folder) {
    return "找不到要存檔的資料夾「" + wtf8::to_utf8_lossy(folder) + "」。請重新選擇存檔位置。";
}

Status fail(const std::string& path, const Error& e) {
    Error out = e;
    out.message = error_text(path, e);
    return out;
}

}  // namespace

std::string error_text(const std::string& path, const Error& error) {
    const std::string shown = wtf8::to_utf8_lossy(path);
    // What the path names may be the whole cause (Windows says 5 of a folder opened as a
    // file, Linux "Is a directory"; a file on the way is a missing folder or "Not a
    // directory"): no want of rights, and no folder missing.
    if (error.code == wincode::ACCESS_DENIED || error.code == wincode::PATH_NOT_FOUND ||
        error.code == wincode::DIRECTORY) {
        if (auto facts = platform::stat_path(path, true); facts && facts->is_dir)
            return "「" + shown + "」是資料夾，不是檔案。請在資料夾路徑後面加上檔名再匯出。";
        if (auto file = file_on_the_way(path))
            return "「" + wtf8::to_utf8_lossy(*file) + "」是檔案，不是資料夾，沒辦法把「" + shown +
                   "」存在它裡面。請重新選擇存檔位置。";
    }
    // A path written with a trailing separator names a folder, where no file can be made:
    // when that folder does not exist, that is the whole cause (Linux answers "Is a
    // directory", which would read as no permission, also as root).
    if (auto folder = folder_named(path)) {
        auto facts = platform::stat_path(*folder, true);
        if (!facts && facts.error().is_not_found()) return missing_folder_text(*folder);
    }
    switch (error.code) {
        case wincode::PATH_NOT_FOUND:
            return missing_folder_text(folder_of(path));
        case wincode::ACCESS_DENIED:
            return "沒有權限寫入「" + shown + "」。請改存到「文件」或桌面。";
        case wincode::SHARING_VIOLATION:
        case wincode::LOCK_VIOLATION:
            return "「" + shown + "」正被其他程式打開（例如 Excel）。關閉它，或換一個檔名再匯出。";
        case wincode::HANDLE_DISK_FULL:
        case wincode::DISK_FULL: {
            // Only a file on a disk wants space there: a device that answers "full"
            // (/dev/full) has no free space to tell of, and its own words.
            if (auto facts = platform::stat_path(path, true); facts && !facts->is_regular) break;
            std::string free;
            const std::string parent = folder_of(path);
            if (!parent.empty()) {
                if (auto bytes = sys::free_space(parent))
                    free = "（只剩 " + size_text(*bytes) + "）";
            }
            return drive_text(path) + " 的空間不夠，沒有存好「" + shown + "」" + free +
                   "。請改存到別顆磁碟，或先清出一些空間再匯出。";
        }
        default:
            break;
    }
    // An error with no Windows code (one this system has no such code for, or one told by its
    // text alone) ends with its own text: a code 0 would only say that there is none.
    std::string text = "無法寫入「" + shown + "」：" + platform::os_error_text(error);
    if (error.code != 0) text += "（Windows 錯誤碼 " + std::to_string(error.code) + "）";
    return text;
}

const FileWriter& native_file_writer() {
    static const FileWriter native = [](const std::string& path, std::string_view bytes,
                                        const platform::OutfileOptions& options) {
        return platform::write_output_file(path, bytes, options);
    };
    return native;
}

Status write(Format format, const Table& table, const Report* report, const std::string& path,
             const FileWriter& writer) {
    platform::OutfileOptions options;
    std::string bytes;
    if (auto hook = test_hook(DISK_FULL_HOOK)) {
        options.fail_as_disk_full = true;
    } else {
        switch (format) {
            case Format::Xlsx: {
                auto xlsx = write_xlsx(table);
                if (!xlsx) {
                    Error e = xlsx.error();
                    e.message = "無法寫入「" + wtf8::to_utf8_lossy(path) + "」：" + e.message;
                    return e;
                }
                bytes = std::move(*xlsx);
                break;
            }
            case Format::Csv:
                bytes = write_csv(table);
                break;
            case Format::Html:
                if (report == nullptr) return Error::invalid_input("沒有掃描結果可以做報告");
                bytes = write_html(*report, &table);
                break;
        }
    }
    Status s = writer(path, bytes, options);
    if (!s) return fail(path, s.error());
    return {};
}

}  // namespace qmk::export_
