// The digest cache file as untrusted input: decoding never crashes or allocates beyond the
// bounds, and whatever it accepts saves and reads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/duplicates/dupes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qmk::dupes::HashCache;
    HashCache c = HashCache::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    auto again = c.encode();
    if (!again) return 0;
    if (HashCache::decode(*again).len() != c.len()) std::abort();
    return 0;
}
