// The drive-table parser, the volume root of a path and the aligned buffer, shared by every
// backend.
#include "platform/volume.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "platform/fs.hpp"
#include "platform/pathtext.hpp"
#include "platform/sysinfo.hpp"

namespace qmk::platform {

namespace {

// At most 19 characters are accepted, so parse_u64 cannot overflow: 19 nines is below 2^64, which
// is about 1.8e19. An empty tail is not digits, so "C=img+" keeps "img+" as its source.
bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 19) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Depends on all_digits having already passed s and checks nothing itself; "1048576" gives
// 1048576.
uint64_t parse_u64(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

// An absolute path in either style: "/..." or a Windows "X:\..." (or "X:/...")
// or "\\server\share".
bool is_absolute_mount(std::string_view m) {
    if (!m.empty() && m[0] == '/') return true;
    if (m.size() >= 3 && m[1] == ':' && (m[2] == '\\' || m[2] == '/') &&
        ((m[0] >= 'A' && m[0] <= 'Z') || (m[0] >= 'a' && m[0] <= 'z')))
        return true;
    return m.size() >= 3 && m[0] == '\\' && m[1] == '\\';
}

// "@MOUNT" is split off before "+OFFSET". So "c=disk.img+1048576@/mnt/c" gives letter 'C', mount
// "/mnt/c", offset 1048576 and source "disk.img". Three characters is the shortest entry: a
// letter, '=' and a one-character source.
std::optional<VolumeEntry> parse_entry(std::string_view e) {
    if (e.size() < 3 || e[1] != '=') return std::nullopt;
    char l = e[0];
    if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 'a' + 'A');
    if (l < 'A' || l > 'Z') return std::nullopt;
    VolumeEntry v;
    v.letter = l;
    std::string_view rest = e.substr(2);
    size_t at = rest.rfind('@');
    // The last '@' counts only when an absolute path follows it; otherwise it stays part of the
    // source text.
    if (at != std::string_view::npos && is_absolute_mount(rest.substr(at + 1))) {
        v.mount = std::string(rest.substr(at + 1));
        // Trailing separators are trimmed down to the root. "/mnt/c//" becomes "/mnt/c" and "/"
        // stays "/"; "D:\data\" becomes "D:\data", while "C:\" keeps all three characters.
        if (pathstyle::of_root(v.mount) == pathstyle::Style::Posix) {
            while (v.mount.size() > 1 && v.mount.back() == '/') v.mount.pop_back();
        } else {
            // a drive root keeps its separator ("C:\")
            while (v.mount.size() > 3 && (v.mount.back() == '\\' || v.mount.back() == '/'))
                v.mount.pop_back();
        }
        rest = rest.substr(0, at);
    }
    size_t plus = rest.rfind('+');
    if (plus != std::string_view::npos && all_digits(rest.substr(plus + 1))) {
        v.offset = parse_u64(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    // An entry left with no source, such as "C=+512", is dropped.
    if (rest.empty()) return std::nullopt;
    v.source = std::string(rest);
    return v;
}

}  // namespace

// Looping while pos <= size also parses the text after the last ';'. An empty text or a trailing
// ';' therefore yields an empty segment, which parse_entry rejects.
std::vector<VolumeEntry> parse_volume_table(std::string_view text) {
    std::vector<VolumeEntry> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view e = text.substr(pos, end - pos);
        while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
        while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
        if (auto v = parse_entry(e)) {
            bool seen = false;
            // This is a linear scan over the kept entries, which hold at most 26 distinct letters.
            for (const auto& o : out) seen = seen || o.letter == v->letter;
            if (!seen) out.push_back(std::move(*v));
        }
        pos = end + 1;
    }
    return out;
}

// A drive path here needs only ':' as its second character; find_volume decides whether the letter
// is a drive. A relative POSIX path goes through absolute_path before its mount point is looked
// up, and an empty mount point gives nothing.
std::optional<std::string> volume_root(std::string_view path) {
    // Windows drives exist on this machine only through the drive table.
    if (path.empty()) return std::nullopt;
    const bool drive = path.size() >= 2 && path[1] == ':';
    const bool unc = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
    if (drive) {
        // A drive of the drive table is its own volume: "x:\".
        if (!platform::find_volume(path[0])) return std::nullopt;
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
        return std::string{letter, ':', '\\'};
    }
    if (unc) return std::nullopt;
    std::string abs(path);
    if (path.front() != '/') {
        auto a = platform::absolute_path(abs);
        if (!a) return std::nullopt;
        abs = std::move(*a);
    }
    auto mp = platform::mount_point_of(abs);
    if (!mp || mp->empty()) return std::nullopt;
    if (mp->back() != '/') *mp += '/';
    return mp;
}

// The block is rounded up to whole 4096-byte units and zeroed in full, while size() reports len.
// For example, len 5000 allocates 8192 and reports 5000, and len 0 allocates and reports 4096.
AlignedBuffer::AlignedBuffer(size_t len) {
    size_t n = (len + ALIGN - 1) / ALIGN * ALIGN;
    if (n == 0) n = ALIGN;
    // Throws std::bad_alloc like any other allocation, so that memory running out here ends
    // the command as it does everywhere else.
    p_ = static_cast<std::byte*>(::operator new(n, std::align_val_t(ALIGN)));
    std::memset(p_, 0, n);
    n_ = len == 0 ? ALIGN : len;
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& o) noexcept : p_(o.p_), n_(o.n_) {
    o.p_ = nullptr;
    o.n_ = 0;
}

// The self-check keeps a self-move from freeing the block it would then adopt. Freeing a null p_
// does nothing.
AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
        ::operator delete(p_, std::align_val_t(ALIGN));
        p_ = o.p_;
        n_ = o.n_;
        o.p_ = nullptr;
        o.n_ = 0;
    }
    return *this;
}

AlignedBuffer::~AlignedBuffer() { ::operator delete(p_, std::align_val_t(ALIGN)); }

}  // namespace qmk::platform
