// The digest cache: an in-memory map and its file "hash-cache.bin".
//
// File: u32 length L of the record stream, then one LZ4 block (no frame) that decodes to it.
// Record: u32 K, K bytes of path (UTF-8, taken and given back byte for byte, so a key that is
// not UTF-8 is kept as it is), u64 size, u32 mtime, u8 kind, 32-byte digest, all little-endian,
// in no defined order. The file is read whole; L is checked against a hard cap
// and against what the block could possibly expand to before the buffer is allocated.
#include <cstring>

#include "core/common/datadir.hpp"
#include "core/common/le.hpp"
#include "core/common/lz4block.hpp"
#include "core/duplicates/dupes.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"

namespace qmk::dupes {

namespace {

constexpr size_t RECORD_FIXED = 4 + 8 + 4 + 1 + 32;  // everything but the path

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

std::string HashCache::file() { return data_file("hash-cache.bin"); }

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
    // A block shorter than stated is taken as far as it goes.
    auto decoded = lz4block::decode(bytes, {CACHE_MAX_STREAM, true});
    if (!decoded) return cache;
    const std::string& stream = *decoded;
    const le::Bytes b = le::bytes_of(stream);
    size_t at = 0;
    while (stream.size() - at >= 4) {
        const uint64_t k = le::get32(b, at);
        if (stream.size() - at - 4 < k + (RECORD_FIXED - 4)) break;
        const size_t rec = at + 4 + static_cast<size_t>(k);
        HashKey key;
        // The bytes as stored: a key that is not UTF-8 stays the key it was, so a cache
        // written back (after the removal of test data) keeps it for whoever wrote it.
        key.path.assign(stream, at + 4, static_cast<size_t>(k));
        key.size = le::get64(b, rec);
        key.mtime = le::get32(b, rec + 8);
        key.kind = le::get8(b, rec + 12);
        Digest d;
        std::memcpy(d.data(), stream.data() + rec + 13, d.size());
        cache.map_.insert_or_assign(std::move(key), d);
        at = rec + (RECORD_FIXED - 4);
    }
    return cache;
}

Result<std::string> HashCache::encode() const {
    std::string stream;
    size_t total = 0;
    for (const auto& [key, d] : map_) total += key.path.size() + RECORD_FIXED;
    if (total > lz4block::MAX_DATA || total > CACHE_MAX_STREAM)
        return Error::invalid_input("digest cache too large to save");
    stream.reserve(total);
    for (const auto& [key, d] : map_) {
        le::put32(stream, static_cast<uint32_t>(key.path.size()));
        stream += key.path;
        le::put64(stream, key.size);
        le::put32(stream, key.mtime);
        stream.push_back(static_cast<char>(key.kind));
        stream.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    std::string out;
    if (Status packed = lz4block::append(out, stream); !packed)
        return Error::other("digest cache: compression failed");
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
