// What the similar-files caches ("image-hash-cache.json", "video-hash-cache-v2.json") share:
// reading and writing the file, finding the members of a cache document, reading numbers that
// must fit their field, and the cache as the workers of one run share it. Each cache keeps its
// own entry layout; reading and refusing the document goes through here so both caches take
// and refuse the same texts.
//
// A document is an object whose members are found by name (other members skipped), or an array
// holding exactly those members in order. Text that is not strict JSON (a duplicate key, a
// byte-order mark, text after the value) or any other document gives nothing: the caller then
// starts from an empty cache.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qmk::simcache {

using Json = nlohmann::json;

/// Largest cache file read.
inline constexpr uint64_t MAX_FILE = 256ull << 20;

/// The text of the cache file `path`; empty (which reads as no document) when the file is
/// missing, unreadable or larger than `MAX_FILE`.
std::string read(const std::string& path);

/// The members `names` of the document in `text`, in that order; nothing when the text is not
/// such a document.
std::optional<std::vector<Json>> members(std::string_view text,
                                         std::initializer_list<std::string_view> names);

/// An unsigned integer written as one (no sign, fraction or exponent) into `out`.
bool read_u64(const Json& j, uint64_t& out);
/// The same for a number that fits 32 bits.
bool read_u32(const Json& j, uint32_t& out);

/// Writes `text` to `path` in one write, creating its folder first (in the path's own style).
Status save(const std::string& path, std::string_view text);

/// A cache as the workers of one run share it.
template <class Cache>
struct Shared {
    std::mutex lock;
    Cache& cache;
    int64_t started = 0;  // Unix seconds at the start of the run (see dupes::settled)
};

}  // namespace qmk::simcache
