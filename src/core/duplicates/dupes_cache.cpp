// The digest cache: an in-memory map and its file "hash-cache.bin".
//
// File: u32 length L of the record stream, then one LZ4 block (no frame) that decodes to it.
// Record: u32 K, K bytes of path (UTF-8), u64 size, u32 mtime, u8 kind, 32-byte digest, all
// little-endian, in no defined order. The file is read whole; L is checked against a hard cap
// and against what the block could possibly expand to before the buffer is allocated.
#include <lz4.h>

#include <cstring>
#include <limits>

#include "core/duplicates/dupes.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "core/tree/wtf8.hpp"
#include "core/walk/datadir.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"

namespace qmk::dupes {

namespace {

constexpr size_t RECORD_FIXED = 4 + 8 + 4 + 1 + 32;  // everything but the path
// LZ4 never expands a block by more than this factor (one literal run byte per 255).
constexpr uint64_t LZ4_MAX_RATIO = 255;

uint32_t get_u32(const char* p) {
    uint8_t b[4];
    std::memcpy(b, p, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint64_t get_u64(const char* p) { return uint64_t{get_u32(p)} | uint64_t{get_u32(p + 4)} << 32; }

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

size_t HashKeyHash::operator()(const HashKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.path);
    auto mix = [&h](uint64_t v) {
        h ^= std::hash<uint64_t>{}(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    };
    mix(k.size);
    mix(k.mtime);
    mix(k.kind);
    return h;
}

std::string HashCache::file() {
    std::string dir = data_dir();
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir + "hash-cache.bin";
}

std::string HashCache::key_path(std::string_view path) {
    if (pathstyle::of_root(path) == pathstyle::Style::Posix) return std::string(path);
    return text::to_lower(path);
}

HashCache HashCache::load(const std::string& path) {
    auto bytes = platform::read_file(path, CACHE_MAX_FILE);
    if (!bytes) return {};
    return decode(*bytes);
}

HashCache HashCache::decode(std::string_view bytes) {
    HashCache cache;
    if (bytes.size() < 4) return cache;
    const uint64_t stated = get_u32(bytes.data());
    const uint64_t block = bytes.size() - 4;
    if (stated > CACHE_MAX_STREAM || stated > block * LZ4_MAX_RATIO + 16) return cache;
    if (block > static_cast<uint64_t>(std::numeric_limits<int>::max())) return cache;

    std::string stream(static_cast<size_t>(stated), '\0');
    int got = LZ4_decompress_safe(bytes.data() + 4, stream.data(), static_cast<int>(block),
                                  static_cast<int>(stated));
    if (got < 0) return cache;
    // A block shorter than stated is taken as far as it goes.
    stream.resize(static_cast<size_t>(got));

    const char* p = stream.data();
    size_t left = stream.size();
    while (left >= 4) {
        const uint64_t k = get_u32(p);
        if (left - 4 < k + (RECORD_FIXED - 4)) break;
        const char* rec = p + 4;
        HashKey key;
        key.path = wtf8::to_utf8_lossy(std::string_view(rec, static_cast<size_t>(k)));
        rec += k;
        key.size = get_u64(rec);
        key.mtime = get_u32(rec + 8);
        key.kind = static_cast<uint8_t>(rec[12]);
        Digest d;
        std::memcpy(d.data(), rec + 13, d.size());
        cache.map_.insert_or_assign(std::move(key), d);
        const size_t len = static_cast<size_t>(k) + RECORD_FIXED;
        p += len;
        left -= len;
    }
    return cache;
}

Result<std::string> HashCache::encode() const {
    std::string stream;
    size_t total = 0;
    for (const auto& [key, d] : map_) total += key.path.size() + RECORD_FIXED;
    if (total > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) || total > CACHE_MAX_STREAM)
        return Error::invalid_input("digest cache too large to save");
    stream.reserve(total);
    for (const auto& [key, d] : map_) {
        put_u32(stream, static_cast<uint32_t>(key.path.size()));
        stream += key.path;
        put_u64(stream, key.size);
        put_u32(stream, key.mtime);
        stream.push_back(static_cast<char>(key.kind));
        stream.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    const int bound = LZ4_compressBound(static_cast<int>(stream.size()));
    std::string out(4 + static_cast<size_t>(bound), '\0');
    const int n =
        LZ4_compress_default(stream.data(), out.data() + 4, static_cast<int>(stream.size()), bound);
    if (n <= 0) return Error::other("digest cache: compression failed");
    out.resize(4 + static_cast<size_t>(n));
    std::string len;
    put_u32(len, static_cast<uint32_t>(stream.size()));
    std::memcpy(out.data(), len.data(), 4);
    return out;
}

Status HashCache::save(const std::string& path) const {
    auto bytes = encode();
    if (!bytes) return std::move(bytes).error();
    const std::string parent = platform::parent_path(path).value_or(std::string());
    if (!parent.empty()) {
        Status s = platform::create_dirs(parent);
        if (!s) return s;
    }
    return platform::write_file(path, *bytes);
}

std::optional<Digest> HashCache::get(std::string_view path, uint64_t size, uint32_t mtime,
                                     uint8_t kind) const {
    if (map_.empty()) return std::nullopt;
    HashKey key{key_path(path), size, mtime, kind};
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

std::optional<Digest> HashCache::get_key(const HashKey& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void HashCache::insert(HashKey key, const Digest& digest) {
    map_.insert_or_assign(std::move(key), digest);
}

void HashCache::retain(const std::function<bool(const HashKey&)>& keep) {
    std::erase_if(map_, [&keep](const auto& entry) { return !keep(entry.first); });
}

}  // namespace qmk::dupes
