// File types and categories.
//
// A file's extension becomes a 16-byte `ExtKey` (1 to 15 ASCII characters
// after the last ".", A-Z folded to a-z). The process-wide `ExtRegistry`
// hands out file-type ids 1..4095 in order of first sight (id 0: none, and
// every extension after the 4095th); each id keeps its category 0..9 from the
// fixed extension table. `scan::ext_type` puts a per-thread cache in front of
// the registry's reader-writer lock, so the walk's threads touch the shared
// lock only the first time each of them meets an extension.
//
// An extension holding a control character (legal in a Linux name, such as
// "x.a\nb") gets no key: saved indexes join extension texts with "\n".
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rwlock.hpp"

namespace qmk {

struct ExtKey {
    std::array<uint8_t, 16> bytes{};

    /// Key of a name given as UTF-16 units; none without a usable extension.
    static std::optional<ExtKey> from_wide(std::u16string_view name);
    static std::optional<ExtKey> from_wide(std::span<const uint16_t> name);
    /// Key of a name given as WTF-8 (or UTF-8) bytes.
    static std::optional<ExtKey> from_name(std::string_view name);

    /// The extension text: the key's bytes up to the first zero byte.
    std::string text() const;

    uint64_t lo() const {
        uint64_t v;
        std::memcpy(&v, bytes.data(), 8);
        return v;
    }
    uint64_t hi() const {
        uint64_t v;
        std::memcpy(&v, bytes.data() + 8, 8);
        return v;
    }
    friend bool operator==(const ExtKey& a, const ExtKey& b) { return a.bytes == b.bytes; }
};

struct ExtKeyHash {
    size_t operator()(const ExtKey& k) const {
        // 128-bit key folded with a multiplicative mix (splitmix64 finaliser).
        uint64_t x = k.lo() ^ (k.hi() * 0x9E3779B97F4A7C15ull);
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        x ^= x >> 31;
        return static_cast<size_t>(x);
    }
};

/// A file type: id (0..4095) and category (0..9).
struct ExtType {
    uint16_t id = 0;
    uint8_t category = 0;
    friend bool operator==(const ExtType&, const ExtType&) = default;
};

class ExtRegistry {
  public:
    /// Highest number of entries of the text array (ids 0..4095).
    static constexpr size_t MAX_TYPES = 4096;

    /// The process-wide registry, created on first use and never freed.
    static ExtRegistry& init();

    /// Looks the key up and registers it when new (the shared-lock path of
    /// `scan::ext_type`, without the per-thread cache).
    ExtType lookup_or_add(const ExtKey& key);

    /// Copy of the extension texts indexed by file-type id (index 0 empty).
    std::vector<std::string> snapshot() const;

    /// A separate registry; tests use one to see ids from a fresh start.
    ExtRegistry();

  private:
    mutable platform::RwLock lock_;
    std::unordered_map<ExtKey, ExtType, ExtKeyHash> map_;
    std::vector<std::string> texts_;
};

namespace scan {
/// (file-type id, category) of an extension, registering it when new; the
/// calling thread's cache answers repeated lookups without a lock.
ExtType ext_type(const ExtKey& key);
}  // namespace scan

namespace tree {
/// Category 1..9 of a lower-case ASCII extension text, 0 when not listed.
uint8_t ext_category(std::string_view ext);

/// Category of a name from its extension alone (no registry): the rule
/// `Tree::insert` uses.
uint8_t name_category(std::string_view name);

/// True for a lower-cased folder name of a tool cache or dependency folder.
bool is_cache_dir_name(std::string_view lower_name);
}  // namespace tree

}  // namespace qmk
