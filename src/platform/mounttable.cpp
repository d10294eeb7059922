// The parser of the mount table, shared by both backends and tested on any machine.
#include "platform/mounttable.hpp"

#include <charconv>
#include <tuple>

#include "platform/pathtext.hpp"

namespace qmk::platform {
namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && ptr == text.data() + text.size() && !text.empty();
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::optional<std::string> clean_posix(std::string_view path) {
    return pathstyle::clean(pathstyle::Style::Posix, path);
}

// The next field of `line` (up to a space), taken off its front.
std::string_view next_field(std::string_view& line) {
    const size_t sp = line.find(' ');
    const std::string_view f = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    return f;
}

// Each value of option `key` in a comma-separated list of options, escapes undone.
std::vector<std::string> option_values(std::string_view options, std::string_view key) {
    std::vector<std::string> out;
    while (!options.empty()) {
        const size_t comma = options.find(',');
        const std::string_view opt = options.substr(0, comma);
        options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma + 1);
        if (opt.size() > key.size() && opt.substr(0, key.size()) == key && opt[key.size()] == '=')
            out.push_back(unescape_mount_field(opt.substr(key.size() + 1)));
    }
    return out;
}

// Whether the comma-separated list of options `options` holds the option `flag` itself.
bool has_flag(std::string_view options, std::string_view flag) {
    while (!options.empty()) {
        const size_t comma = options.find(',');
        if (options.substr(0, comma) == flag) return true;
        options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma + 1);
    }
    return false;
}

// A layer of an overlay, kept as written: an absolute path in `abs`, a relative one (from the
// working folder of the program that mounted it, which the table does not tell) in `rel`.
void add_layer(std::string_view layer, std::vector<std::string>& abs,
               std::vector<std::string>& rel) {
    if (layer.empty()) return;
    (layer.front() == '/' ? abs : rel).emplace_back(layer);
}

// The layers of an overlay's "lowerdir=" text: split at each ":" no backslash
// escapes, and a backslash taken away from the character it escapes.
void split_layers(std::string_view text, MountView& m) {
    std::string layer;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':') {
            add_layer(layer, m.lowers, m.rel_lowers);
            layer.clear();
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            layer += text[++i];
        } else {
            layer += text[i];
        }
    }
}

// The root field: a clean path, or empty for a root that is no path.
void read_root(std::string_view field, MountView& m) {
    std::string root = unescape_mount_field(field);
    constexpr std::string_view DELETED = "//deleted";
    if (root.size() >= DELETED.size() &&
        root.compare(root.size() - DELETED.size(), DELETED.size(), DELETED) == 0) {
        m.root_deleted = true;
        return;
    }
    m.root = clean_posix(root).value_or("");
}

}  // namespace

std::string unescape_mount_field(std::string_view f) {
    std::string out;
    out.reserve(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' &&
            is_octal(f[i + 2]) && is_octal(f[i + 3])) {
            out +=
                static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
            i += 3;
        } else {
            out += f[i];
        }
    }
    return out;
}

std::optional<MountView> parse_mount_line(std::string_view line) {
    MountView m;
    const std::string_view id = next_field(line), parent = next_field(line);
    const std::string_view numbers = next_field(line), root = next_field(line);
    const std::string_view point = next_field(line);
    const size_t colon = numbers.find(':');
    unsigned major = 0, minor = 0;
    if (!parse_number(id, m.id) || !parse_number(parent, m.parent) ||
        colon == std::string_view::npos || !parse_number(numbers.substr(0, colon), major) ||
        !parse_number(numbers.substr(colon + 1), minor))
        return std::nullopt;
    // The device number as the C library makes it (makedev), so that it
    // compares with what stat gives.
    m.dev = (uint64_t{major & 0xfffff000u} << 32) | (uint64_t{major & 0xfffu} << 8) |
            (uint64_t{minor & 0xffffff00u} << 12) | uint64_t{minor & 0xffu};
    auto clean_point = clean_posix(unescape_mount_field(point));
    if (!clean_point) return std::nullopt;
    m.point = std::move(*clean_point);
    read_root(root, m);
    // Mount options, then optional fields up to "-", then type, source, super options.
    const std::string_view mount_options = next_field(line);
    m.noexec = has_flag(mount_options, "noexec");
    m.nosuid = has_flag(mount_options, "nosuid");
    while (!line.empty() && next_field(line) != "-") {
    }
    m.type = unescape_mount_field(next_field(line));
    next_field(line);
    const std::string_view options = next_field(line);
    if (m.type == "btrfs") {
        // Of several values the kernel takes the last.
        std::vector<std::string> given = option_values(options, "max_inline");
        uint64_t bytes = 0;
        if (!given.empty() && parse_number(given.back(), bytes)) m.max_inline = bytes;
    }
    if (m.type == "overlay") {
        // Of several values the kernel takes the last.
        for (auto [key, abs, rel] : {std::tuple("upperdir", &m.upper, &m.rel_upper),
                                     std::tuple("workdir", &m.work, &m.rel_work)}) {
            std::vector<std::string> given = option_values(options, key);
            if (given.empty() || given.back().empty()) continue;
            *(given.back().front() == '/' ? abs : rel) = std::move(given.back());
        }
        for (const std::string& lower : option_values(options, "lowerdir")) split_layers(lower, m);
        for (const char* key : {"lowerdir+", "datadir+"}) {
            for (const std::string& layer : option_values(options, key))
                add_layer(layer, m.lowers, m.rel_lowers);
        }
    }
    return m;
}

std::vector<MountView> parse_mount_table(std::string_view text) {
    std::vector<MountView> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (auto m = parse_mount_line(text.substr(0, nl))) out.push_back(std::move(*m));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    return out;
}

const MountView* find_mount(const std::vector<MountView>& table, uint64_t id) {
    for (const MountView& m : table)
        if (m.id == id) return &m;
    return nullptr;
}

std::optional<std::string> mount_point_by_id(uint64_t id) {
    const std::vector<MountView> table = read_mount_table();
    const MountView* m = find_mount(table, id);
    if (!m) return std::nullopt;
    return m->point;
}

}  // namespace qmk::platform
