// BLAKE3: the hash of every file digest (duplicates, the digest cache, copy checks).
//
// One-shot and streaming hashing with the plain, keyed and key-derivation modes and extendable
// output. The hot loop hashes many whole chunks (or parent nodes) side by side: a portable
// version plus SSE4.1 (4 lanes), AVX2 (8 lanes) and AVX-512 (16 lanes) versions, the widest the
// processor and the OS support chosen at run time. Large inputs can be split over the oneTBB
// pool: the left half of every tree node above 128 KiB becomes a task of its own.
//
// A `Hasher` takes input in pieces of any size; the result never depends on where the input was
// split, on the backend or on the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qmk::blake3 {

inline constexpr size_t OUT_LEN = 32;
inline constexpr size_t KEY_LEN = 32;

using Digest = std::array<uint8_t, OUT_LEN>;

/// The vector width of the chunk loop. Order: narrowest first.
enum class Backend : uint8_t { Portable, Sse41, Avx2, Avx512 };

/// The widest backend this processor and OS can run.
Backend detected_backend();
/// Whether the processor can run `b` (Portable always can).
bool backend_supported(Backend b);
std::string_view backend_name(Backend b);
/// Lanes of `b`: 1, 4, 8 or 16.
size_t backend_degree(Backend b);

class Hasher {
  public:
    /// Plain hashing with the detected backend, one thread.
    Hasher();
    static Hasher keyed(std::span<const uint8_t, KEY_LEN> key);
    /// The key-derivation mode: `context` is hashed first and keys the material that follows.
    static Hasher derive_key(std::string_view context);

    /// Chooses the backend; a backend the processor cannot run falls back to the detected one.
    /// Only between hashes (after construction or `reset`).
    void set_backend(Backend b);
    Backend backend() const { return backend_; }
    /// Lets large updates spread over the oneTBB pool.
    void set_parallel(bool on) { parallel_ = on; }

    Hasher& update(const void* data, size_t len);
    Hasher& update(std::span<const std::byte> data) { return update(data.data(), data.size()); }
    Hasher& update(std::string_view data) { return update(data.data(), data.size()); }

    /// The 32-byte digest of everything so far; the hasher can take more input afterwards.
    Digest finalize() const;
    /// `out.size()` bytes of extendable output starting at byte `seek`.
    void finalize_xof(std::span<uint8_t> out, uint64_t seek = 0) const;

    /// Back to the empty input, same mode and key.
    void reset();

  private:
    struct ChunkState {
        uint32_t cv[8];
        uint64_t chunk_counter;
        uint8_t buf[64];
        uint8_t buf_len;
        uint8_t blocks_compressed;
        uint8_t flags;
        size_t len() const { return 64 * size_t{blocks_compressed} + buf_len; }
    };

    Hasher(const uint32_t key[8], uint8_t flags);
    void chunk_reset(uint64_t counter);
    void chunk_update(ChunkState& cs, const uint8_t* in, size_t len) const;
    void push_cv(const uint8_t cv[32], uint64_t chunk_counter);
    void merge_cv_stack(uint64_t total_chunks);

    uint32_t key_[8];
    uint8_t flags_;
    Backend backend_;
    bool parallel_ = false;
    ChunkState chunk_;
    // One entry per level of the tree: 2^54 chunks exceed any 64-bit length.
    uint8_t cv_stack_[55 * 32];
    uint8_t cv_stack_len_ = 0;
};

/// One-shot plain hash with the detected backend on one thread.
Digest hash(const void* data, size_t len);
inline Digest hash(std::string_view s) { return hash(s.data(), s.size()); }
/// One-shot plain hash spread over the oneTBB pool when large.
Digest hash_parallel(const void* data, size_t len);

std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace qmk::blake3
