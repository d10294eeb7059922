/*
 * Maps file names to extension keys, and extension keys to a small type id and a category.
 * key_from_units takes the text after the last dot, at most 15 printable ASCII characters,
 * lowercased, and treats narrow and UTF-16 names alike. ExtRegistry is one process-wide table,
 * read under a shared lock and extended under an exclusive one. It hands out ids in order of first
 * sight and records each extension's text. scan::ext_type puts a per-thread cache in front of the
 * registry so that a repeated extension is answered without a lock, and categories come from a
 * table that is sorted once and searched by ext_category.
 */
#include "core/tree/filetypes.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace qmk {
namespace {

constexpr size_t MAX_EXT_LEN = 15;

// Example: "photo.JPG" gives dot 5, length 3 and the key "jpg"; "a.tar.gz" gives "gz"; "README"
// and "name." give none; ".bashrc" gives "bashrc".
template <typename Unit>
std::optional<ExtKey> key_from_units(const Unit* name, size_t n) {
    // Only a dot among the last MAX_EXT_LEN + 1 units can start an extension short enough.
    size_t dot = n;
    const size_t stop = n > MAX_EXT_LEN + 1 ? n - (MAX_EXT_LEN + 1) : 0;
    for (size_t i = n; i > stop; --i) {
        if (static_cast<uint32_t>(name[i - 1]) == '.') {
            dot = i - 1;
            break;
        }
    }
    // No dot among those last units means no extension, even when an earlier dot exists, because
    // the text after it would be too long.
    if (dot == n) return std::nullopt;
    const size_t len = n - dot - 1;
    if (len == 0 || len > MAX_EXT_LEN) return std::nullopt;
    ExtKey key;
    for (size_t i = 0; i < len; ++i) {
        uint32_t c = 0;
        if constexpr (sizeof(Unit) == 1) {
            c = static_cast<unsigned char>(name[dot + 1 + i]);  // char may be signed
        } else {
            c = static_cast<uint32_t>(name[dot + 1 + i]);
        }
        // ASCII only, and no control character: saved indexes split texts at "\n".
        if (c < 0x20 || c >= 0x7F) return std::nullopt;
        // The unsigned subtraction wraps for any c below 'A', so only A to Z pass this test and
        // get lowercased.
        if (c - 'A' <= 'Z' - 'A') c += 'a' - 'A';
        key.bytes[i] = static_cast<uint8_t>(c);
    }
    return key;
}

struct ExtEntry {
    std::string_view ext;
    uint8_t category;
};

// The extension table, by category.
constexpr std::string_view CAT1[] = {"3gp",  "avi",  "flv",  "m4v",  "mkv", "mov",
                                     "mp4",  "mpg",  "ogv",  "vob",  "wmv", "y4m",
                                     "h264", "hevc", "m2ts", "mpeg", "webm"};
constexpr std::string_view CAT2[] = {"ai",   "arw",  "bmp",  "cr2",  "dds",  "dng",  "eps", "exr",
                                     "gif",  "hdr",  "ico",  "jpg",  "jxl",  "kra",  "ktx", "nef",
                                     "png",  "psb",  "psd",  "raw",  "svg",  "tga",  "tif", "xcf",
                                     "avif", "heic", "heif", "jpeg", "ktx2", "tiff", "webp"};
constexpr std::string_view CAT3[] = {"aac", "aif", "bnk", "m4a",  "mid",  "mp3",  "oga",  "ogg",
                                     "wav", "wem", "wma", "aiff", "bank", "flac", "midi", "opus"};
constexpr std::string_view CAT4[] = {
    "md",  "csv", "doc", "key",  "log",  "odp",  "ods",  "odt",  "pdf",  "ppt",   "rtf",    "tex",
    "tsv", "txt", "xls", "docx", "epub", "mobi", "pptx", "xlsm", "xlsx", "pages", "numbers"};
constexpr std::string_view CAT5[] = {
    "7z",   "gz",   "xz",    "aab",   "apk",   "bz2",         "cab",  "dmg",  "esd",
    "img",  "iso",  "jar",   "lz4",   "msi",   "npz",         "pak",  "rar",  "tar",
    "tgz",  "vhd",  "whl",   "wim",   "zip",   "zst",         "appx", "lzma", "msix",
    "vhdx", "vmdk", "crate", "nupkg", "qcow2", "unitypackage"};
constexpr std::string_view CAT6[] = {
    "a",    "o",    "pt",   "so",   "bin",  "com",  "dll",   "efi",   "exe",        "exp",
    "ilk",  "lib",  "msp",  "obj",  "ocx",  "pdb",  "pth",   "pyd",   "scr",        "ckpt",
    "ggml", "gguf", "node", "onnx", "rlib", "wasm", "dylib", "rmeta", "safetensors"};
constexpr std::string_view CAT7[] = {"c",
                                     "h",
                                     "m",
                                     "cc",
                                     "cs",
                                     "gd",
                                     "go",
                                     "hh",
                                     "js",
                                     "kt",
                                     "mk",
                                     "mm",
                                     "py",
                                     "rb",
                                     "rs",
                                     "sh",
                                     "ts",
                                     "bat",
                                     "cfg",
                                     "cjs",
                                     "cmd",
                                     "cpp",
                                     "css",
                                     "cts",
                                     "cxx",
                                     "hpp",
                                     "htm",
                                     "ini",
                                     "jsx",
                                     "kts",
                                     "lua",
                                     "mat",
                                     "mjs",
                                     "mts",
                                     "php",
                                     "ps1",
                                     "pyi",
                                     "sln",
                                     "sql",
                                     "tsx",
                                     "uss",
                                     "vue",
                                     "xml",
                                     "yml",
                                     "zig",
                                     "anim",
                                     "bash",
                                     "conf",
                                     "dart",
                                     "glsl",
                                     "hlsl",
                                     "html",
                                     "java",
                                     "json",
                                     "less",
                                     "lock",
                                     "meta",
                                     "psm1",
                                     "sass",
                                     "scss",
                                     "toml",
                                     "tres",
                                     "tscn",
                                     "uxml",
                                     "yaml",
                                     "cginc",
                                     "cmake",
                                     "ipynb",
                                     "json5",
                                     "jsonc",
                                     "props",
                                     "proto",
                                     "swift",
                                     "unity",
                                     "asmdef",
                                     "csproj",
                                     "gradle",
                                     "prefab",
                                     "shader",
                                     "svelte",
                                     "compute",
                                     "graphql",
                                     "targets",
                                     "gitignore",
                                     "controller",
                                     "editorconfig",
                                     "gitattributes"};
constexpr std::string_view CAT8[] = {"pyc",  "pyo",   "tmp",         "temp",
                                     "tlog", "cache", "incremental", "lastbuildstate"};
constexpr std::string_view CAT9[] = {"blf", "cat",  "dmp",  "etl",        "mui",
                                     "sys", "evtx", "mdmp", "regtrans-ms"};

// The table is built on first use; as a function-local static, concurrent first calls wait for one
// initialization. Each list is tagged with its category number 1 to 9 and the whole table is
// sorted by text, so the lists can be edited in any order and ext_category can binary-search.
// Category 0 is left for unknown extensions.
const std::vector<ExtEntry>& category_table() {
    static const std::vector<ExtEntry> table = [] {
        std::vector<ExtEntry> t;
        auto add = [&t](std::span<const std::string_view> exts, uint8_t cat) {
            for (auto e : exts) t.push_back({e, cat});
        };
        add(CAT1, 1);
        add(CAT2, 2);
        add(CAT3, 3);
        add(CAT4, 4);
        add(CAT5, 5);
        add(CAT6, 6);
        add(CAT7, 7);
        add(CAT8, 8);
        add(CAT9, 9);
        std::sort(t.begin(), t.end(),
                  [](const ExtEntry& a, const ExtEntry& b) { return a.ext < b.ext; });
        return t;
    }();
    return table;
}

// is_cache_dir_name matches this list exactly against a name that is already lowercased.
constexpr std::string_view CACHE_DIRS[] = {
    ".tox",        ".next",        ".nuxt",         ".venv",        ".vite",       ".turbo",
    ".gradle",     ".angular",     "__pycache__",   ".mypy_cache",  ".ruff_cache", ".pnpm-store",
    ".svelte-kit", "node_modules", ".pytest_cache", ".parcel-cache"};

}  // namespace

// Both UTF-16 overloads and the narrow one share key_from_units; only the unit width differs.
std::optional<ExtKey> ExtKey::from_wide(std::u16string_view name) {
    return key_from_units(name.data(), name.size());
}

std::optional<ExtKey> ExtKey::from_wide(std::span<const uint16_t> name) {
    return key_from_units(name.data(), name.size());
}

std::optional<ExtKey> ExtKey::from_name(std::string_view name) {
    // Every byte of a non-ASCII character is above 127, so counting bytes
    // gives the same answer as counting UTF-16 units for an ASCII extension.
    return key_from_units(name.data(), name.size());
}

// The key's text ends at the first zero byte or at the end of the array.
std::string ExtKey::text() const {
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

// Index 0 of texts_ holds an empty string, so registered extensions get ids from 1 and an index
// into snapshot() equals an id.
ExtRegistry::ExtRegistry() { texts_.emplace_back(); }

ExtRegistry& ExtRegistry::init() {
    // Never destroyed: threads may classify files while the process exits.
    static ExtRegistry* const registry = new ExtRegistry();
    return *registry;
}

// Double-checked lookup: a hit costs only the shared lock, while a miss takes the exclusive lock
// and searches again before inserting.
ExtType ExtRegistry::lookup_or_add(const ExtKey& key) {
    {
        std::shared_lock read(lock_);
        auto it = map_.find(key);
        if (it != map_.end()) return it->second;
    }
    std::unique_lock write(lock_);
    // Another thread may have registered it between the two locks.
    auto it = map_.find(key);
    if (it != map_.end()) return it->second;
    std::string text = key.text();
    ExtType t;
    t.category = tree::ext_category(text);
    // Once texts_ reaches MAX_TYPES, a new extension still gets its category and a map entry but
    // no id of its own, so it keeps the id that ExtType starts with. The map entry stops the same
    // key from being reconsidered.
    if (!texts_.empty() && texts_.size() < MAX_TYPES) {
        t.id = static_cast<uint16_t>(texts_.size());
        texts_.push_back(std::move(text));
    }
    map_.emplace(key, t);
    return t;
}

// Returns a copy taken under the shared lock, so callers can index it by id while other threads
// keep registering.
std::vector<std::string> ExtRegistry::snapshot() const {
    std::shared_lock read(lock_);
    return texts_;
}

namespace scan {

namespace {

// A thread's answers: a small direct-mapped table for the few extensions a folder tree
// mostly holds (one multiply to find the slot, two words to compare), in front of a map of
// every extension the thread has met.
struct TypeCache {
    static constexpr unsigned SLOT_BITS = 8;
    struct Slot {
        ExtKey key;  // all zero: empty (a key holds at least one character)
        ExtType type;
    };
    std::array<Slot, size_t{1} << SLOT_BITS> slots{};
    std::unordered_map<ExtKey, ExtType, ExtKeyHash> all;

    // Keeps the top SLOT_BITS bits of a product mixing the key's two halves, which gives a slot
    // from 0 to 255.
    static size_t slot_of(const ExtKey& k) {
        return static_cast<size_t>(
            ((k.lo() ^ (k.hi() * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull) >>
            (64 - SLOT_BITS));
    }
};

}  // namespace

ExtType ext_type(const ExtKey& key) {
    // Each thread's cache is owned by the process and outlives the thread: the
    // Windows build's runtime (mingw-w64, static) may free a thread's TLS
    // block before it runs the destructors of its thread_local objects, so
    // the thread keeps only a plain pointer.
    thread_local TypeCache* cache = nullptr;
    // A thread's first call creates its cache under owner_lock and gives ownership to owner; later
    // calls on that thread skip the lock.
    if (!cache) {
        static std::mutex owner_lock;
        static std::vector<std::unique_ptr<TypeCache>> owner;
        std::lock_guard hold(owner_lock);
        cache = owner.emplace_back(std::make_unique<TypeCache>()).get();
    }
    TypeCache::Slot& slot = cache->slots[TypeCache::slot_of(key)];
    // The table is direct-mapped, so a hit needs this exact key in the slot. On a miss the slot is
    // overwritten below, which means two extensions sharing a slot evict each other, though both
    // stay in all.
    if (slot.key == key) return slot.type;
    ExtType t;
    if (auto it = cache->all.find(key); it != cache->all.end()) {
        t = it->second;
    } else {
        // Only an extension new to this thread reaches the shared registry and its locks.
        t = ExtRegistry::init().lookup_or_add(key);
        cache->all.emplace(key, t);
    }
    slot.key = key;
    slot.type = t;
    return t;
}

}  // namespace scan

namespace tree {

// Expects the lowercased extension text, as ExtKey::text gives it. The size test rejects empty and
// long texts before the search.
uint8_t ext_category(std::string_view ext) {
    if (ext.empty() || ext.size() >= MAX_EXT_LEN) return 0;
    const auto& t = category_table();
    auto it = std::lower_bound(t.begin(), t.end(), ext,
                               [](const ExtEntry& e, std::string_view x) { return e.ext < x; });
    return it != t.end() && it->ext == ext ? it->category : 0;
}

// Returns 0 when the name has no usable extension or its extension is not in the table.
uint8_t name_category(std::string_view name) {
    auto key = ExtKey::from_name(name);
    return key ? ext_category(key->text()) : 0;
}

// The caller lowercases the name, and the search is a plain linear scan over the short list.
bool is_cache_dir_name(std::string_view lower_name) {
    return std::find(std::begin(CACHE_DIRS), std::end(CACHE_DIRS), lower_name) !=
           std::end(CACHE_DIRS);
}

}  // namespace tree
}  // namespace qmk
