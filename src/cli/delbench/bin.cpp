// Reading a Recycle Bin folder: Windows's "$I" metadata files, or the
// ".trashinfo" files of a freedesktop Trash, each giving an item's former
// path. Files that cannot be read, or are too short, are left out without a
// word; a folder that cannot be listed gives an empty listing.
#include <algorithm>

#include "cli/console.hpp"
#include "cli/delbench/delbench.hpp"
#include "core/common/wtf8.hpp"
#include "core/fileops/ops.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/fs.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"
#include "platform/trash.hpp"

namespace qmk::delbench {
namespace {

// The suffix of a freedesktop metadata file in "info"; the item in "files" has the same name
// without it.
constexpr std::string_view TRASHINFO = ".trashinfo";
// The longest metadata file read: a "$I" file holds at most a 32767-unit
// path, a ".trashinfo" a percent-encoded path of a few KiB.
constexpr uint64_t MAX_INFO_BYTES = 1 << 20;

// The little-endian unsigned number of `width` bytes at `off`; callers keep off + width within the
// span. The bytes 02 00 give 2.
uint64_t le(std::span<const std::byte> b, size_t off, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(std::to_integer<uint8_t>(b[off + i])) << (8 * i);
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns each "%XY" with two hex digits into that byte: "a%20b" gives "a b". A "%" without two hex
// digits after it, as in "%zz", is copied as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Joins in the path style of dir's root, so Windows and POSIX bin paths each keep their own
// separator.
std::string join(std::string_view dir, std::string_view name) {
    return pathstyle::join(pathstyle::of_root(dir), dir, name);
}

constexpr std::string_view WINDOWS_BIN = "C:\\$Recycle.Bin";

// Takes one entry of a Recycle Bin item out for good: the item itself (a
// folder with everything in it, a file or link itself) or its metadata file.
Status remove_bin_entry(const BinFolder& bin, const std::string& name, bool item) {
    // A Windows item lies beside its metadata file, with "$R" in place of "$I": "$IAB12.txt" pairs
    // with "$RAB12.txt". A freedesktop item lies in "files", named without ".trashinfo", and its
    // metadata in "info".
    if (bin.layout == BinFolder::Layout::Windows)
        return platform::remove_trash_entry(bin.path, "", item ? "$R" + name.substr(2) : name);
    if (item)
        return platform::remove_trash_entry(bin.path, "files",
                                            name.substr(0, name.size() - TRASHINFO.size()));
    return platform::remove_trash_entry(bin.path, "info", name);
}

// The outcome as "Ok(())" or "Err(code N: message)" for the line that names an entry that could
// not be taken out.
std::string outcome_text(const Status& s) {
    if (s) return "Ok(())";
    return "Err(code " + std::to_string(s.error().code) + ": " + s.error().message + ")";
}

}  // namespace

// Anything under 28 bytes gives nothing. Version 0 or 1 holds the path from offset 24, at most 260
// units; a later version holds the unit count at offset 24 (4 bytes) and the path from 28. Reading
// stops at a NUL unit, at the count or at the end of the bytes, so for a count of 5 at most 5
// units are read.
std::optional<std::string> recycle_info_path(std::span<const std::byte> bytes) {
    if (bytes.size() < 28) return std::nullopt;
    const uint64_t version = le(bytes, 0, 8);
    const size_t start = version <= 1 ? 24 : 28;
    const uint64_t limit = version <= 1 ? 260 : le(bytes, 24, 4);
    std::u16string units;
    for (size_t p = start; p + 1 < bytes.size() && units.size() < limit; p += 2) {
        const auto u = static_cast<char16_t>(le(bytes, p, 2));
        if (u == 0) break;
        units.push_back(u);
    }
    return wtf8::utf16_to_utf8_lossy(units);
}

// Only a "Path=" line inside the "[Trash Info]" group counts, and the first one wins; any other
// group header leaves the group, and a trailing "\r" is dropped. A relative path is joined to
// topdir: with topdir "/media/usb", "Path=docs/a%20b.txt" gives "/media/usb/docs/a b.txt".
std::optional<std::string> trashinfo_path(std::string_view text, std::string_view topdir) {
    bool in_group = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with('[')) {
            in_group = line == "[Trash Info]";
            continue;
        }
        if (!in_group || !line.starts_with("Path=")) continue;
        std::string path = percent_decode(line.substr(5));
        if (!path.starts_with('/') && !topdir.empty()) path = join(topdir, path);
        return path;
    }
    return std::nullopt;
}

// Only "$I" names (Windows), or names longer than ".trashinfo" that end in it (freedesktop), are
// read; a file that cannot be read or decoded is skipped. The listing is sorted, which
// user_items_untouched needs for its binary search.
std::vector<BinItem> list_dir(const BinFolder& bin) {
    std::vector<BinItem> items;
    const bool windows = bin.layout == BinFolder::Layout::Windows;
    const std::string dir = windows ? bin.path : join(bin.path, "info");
    auto names = platform::list_dir_names(dir);
    if (!names) return items;
    for (const std::string& name : *names) {
        if (windows ? !name.starts_with("$I")
                    : (name.size() <= TRASHINFO.size() || !name.ends_with(TRASHINFO)))
            continue;
        auto content = platform::read_file(join(dir, name), MAX_INFO_BYTES);
        if (!content) continue;
        const auto path =
            windows ? recycle_info_path(std::as_bytes(std::span(content->data(), content->size())))
                    : trashinfo_path(*content, bin.topdir);
        if (!path) continue;
        items.emplace_back(wtf8::to_utf8_lossy(name), *path);
    }
    std::sort(items.begin(), items.end());
    return items;
}

std::string bin_item_path(const BinFolder& bin, const std::string& name) {
    if (bin.layout == BinFolder::Layout::Windows)
        return join(bin.path, "$R" + name.substr(std::min<size_t>(2, name.size())));
    return join(join(bin.path, "files"), name.substr(0, name.size() - TRASHINFO.size()));
}

std::string bin_info_path(const BinFolder& bin, const std::string& name) {
    return bin.layout == BinFolder::Layout::Windows ? join(bin.path, name)
                                                    : join(join(bin.path, "info"), name);
}

// An empty prefix matches nothing, so taking out the run's items can never empty the whole bin.
bool is_run_item(const BinItem& item, std::string_view prefix) {
    if (prefix.empty()) return false;
    // Windows names are case-blind: an item whose former path differs from the
    // prefix only in letter case is still this run's. A POSIX path compares exactly.
    if (pathstyle::of_root(prefix) == pathstyle::Style::Posix)
        return item.second.starts_with(prefix);
    return text::to_lower(item.second).starts_with(text::to_lower(prefix));
}

// True when each item of before is still in after (which must be sorted); items only in after do
// not matter.
bool user_items_untouched(const std::vector<BinItem>& before, const std::vector<BinItem>& after) {
    for (const BinItem& b : before)
        if (!std::binary_search(after.begin(), after.end(), b)) return false;
    return true;
}

// A freedesktop Trash comes first; its volume is the mount point of work, or topdir when that is
// unknown. Any error other than Unsupported ends the search with its reason. On Unsupported, the
// first subfolder of C:\$Recycle.Bin that can be listed is taken, with volume "C:\".
Result<BinFolder> locate_bin(const std::string& work) {
    auto trash = platform::trash_folder_for(work);
    if (trash) {
        BinFolder bin{BinFolder::Layout::Freedesktop, trash->dir, trash->topdir, {}};
        bin.volume = platform::mount_point_of(work).value_or(trash->topdir);
        return bin;
    }
    if (trash.error().kind != ErrorKind::Unsupported)
        return Error::not_found("no Trash for " + work + ": " + trash.error().message);
    const std::string root(WINDOWS_BIN);
    if (auto names = platform::list_dir_names(root)) {
        for (const std::string& name : *names) {
            const std::string folder = join(root, name);
            if (platform::list_dir_names(folder))
                return BinFolder{BinFolder::Layout::Windows, folder, {}, "C:\\"};
        }
    }
    return Error::not_found("no Recycle Bin folder of this user: " + root +
                            "\\<SID> cannot be listed");
}

json::Value bin_state(const BinFolder& bin) {
    const ops::BinInfo info = ops::recycle_bin_capacity(bin.volume);
    json::Value o = json::Value::object();
    o.set("bytes", info.bytes);
    // The capacity is JSON null when it is not known.
    o.set("capacity", info.capacity ? json::Value(*info.capacity) : json::Value());
    o.set("items", info.items);
    return o;
}

// Both the item and its metadata file are removed even when the first removal fails. The count
// grows only when both succeed; any other outcome goes to not_taken_out with both statuses.
uint64_t take_out_run_items(const BinFolder& bin, const std::vector<BinItem>& listing,
                            std::string_view prefix, const NotTakenOut& not_taken_out) {
    uint64_t removed = 0;
    for (const BinItem& item : listing) {
        if (!is_run_item(item, prefix)) continue;
        const Status gone = remove_bin_entry(bin, item.first, true);
        const Status info_gone = remove_bin_entry(bin, item.first, false);
        if (gone && info_gone) {
            ++removed;
            continue;
        }
        not_taken_out(item, gone, info_gone);
    }
    return removed;
}

std::vector<BinItem> check_bin(const BinFolder& bin, const std::vector<BinItem>& before,
                               const json::Value& state_before, std::string_view prefix,
                               Results& results) {
    // The bin is listed, the run's items are taken out, and only then listed again, so the "after"
    // counts show what the removal left.
    const std::vector<BinItem> during = list_dir(bin);
    const uint64_t removed = take_out_run_items(
        bin, during, prefix, [](const BinItem& item, const Status& gone, const Status& info_gone) {
            console::err("could not remove " + wtf8::to_utf8_lossy(item.first) + " (" +
                         wtf8::to_utf8_lossy(item.second) + "): " + outcome_text(gone) + " " +
                         outcome_text(info_gone) + "\n");
        });
    std::vector<BinItem> after = list_dir(bin);
    const auto left = static_cast<uint64_t>(std::count_if(
        after.begin(), after.end(), [&](const BinItem& i) { return is_run_item(i, prefix); }));
    json::Value o = json::Value::object();
    o.set("after", bin_state(bin));
    o.set("before", state_before);
    o.set("items_after", after.size());
    o.set("items_before", before.size());
    o.set("items_during", during.size());
    o.set("prefix", std::string(prefix));
    o.set("test_items_left", left);
    o.set("test_items_removed", removed);
    o.set("user_items_untouched", user_items_untouched(before, after));
    report_value(results, "recycle_bin", std::move(o));
    return after;
}

// Each item becomes a two-element array [name, former path], in listing order.
json::Value listing_json(const std::vector<BinItem>& items) {
    json::Value list = json::Value::array();
    for (const auto& [name, path] : items) {
        json::Value pair = json::Value::array();
        pair.push(name);
        pair.push(path);
        list.push(std::move(pair));
    }
    return list;
}

}  // namespace qmk::delbench
