// Reading a Recycle Bin folder: Windows's "$I" metadata files, or the
// ".trashinfo" files of a freedesktop Trash, each giving an item's former
// path. Files that cannot be read, or are too short, are left out without a
// word; a folder that cannot be listed gives an empty listing.
#include <algorithm>

#include "cli/delbench/delbench.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/wtf8.hpp"
#include "platform/fs.hpp"

namespace qmk::delbench {
namespace {

constexpr std::string_view TRASHINFO = ".trashinfo";
// The longest metadata file read: a "$I" file holds at most a 32767-unit
// path, a ".trashinfo" a percent-encoded path of a few KiB.
constexpr uint64_t MAX_INFO_BYTES = 1 << 20;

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

std::string join(std::string_view dir, std::string_view name) {
    return pathstyle::join(pathstyle::of_root(dir), dir, name);
}

}  // namespace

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

bool is_run_item(const BinItem& item, std::string_view prefix) {
    return !prefix.empty() && item.second.starts_with(prefix);
}

bool user_items_untouched(const std::vector<BinItem>& before, const std::vector<BinItem>& after) {
    for (const BinItem& b : before)
        if (!std::binary_search(after.begin(), after.end(), b)) return false;
    return true;
}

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
