// Internal pieces shared by the BLAKE3 backends.
//
// The vector backends (blake3_sse41.cpp, blake3_avx2.cpp, blake3_avx512.cpp) are compiled with
// their own instruction-set flags. They must not instantiate or define anything with external
// linkage that another file could also emit (inline functions, templates of the standard
// library): the linker could keep their copy, built for a wider instruction set, and an older
// processor would then fault in code that looks portable. So this header holds only constants
// and plain declarations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmk::blake3::detail {

inline constexpr size_t BLOCK_LEN = 64;
inline constexpr size_t CHUNK_LEN = 1024;
inline constexpr size_t CV_LEN = 32;

inline constexpr uint8_t CHUNK_START = 1 << 0;
inline constexpr uint8_t CHUNK_END = 1 << 1;
inline constexpr uint8_t PARENT = 1 << 2;
inline constexpr uint8_t ROOT = 1 << 3;
inline constexpr uint8_t KEYED_HASH = 1 << 4;
inline constexpr uint8_t DERIVE_KEY_CONTEXT = 1 << 5;
inline constexpr uint8_t DERIVE_KEY_MATERIAL = 1 << 6;

inline constexpr uint32_t IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                   0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

struct Schedule {
    uint8_t idx[7][16];
};

// Round r reads message word SCHEDULE.idx[r][i] where round 0 reads word i; each round permutes
// the previous round's order by the fixed permutation below.
constexpr Schedule make_schedule() {
    constexpr uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    Schedule s{};
    for (uint8_t i = 0; i < 16; ++i) s.idx[0][i] = i;
    for (int r = 1; r < 7; ++r)
        for (int i = 0; i < 16; ++i) s.idx[r][i] = s.idx[r - 1][perm[i]];
    return s;
}
inline constexpr Schedule SCHEDULE = make_schedule();

/// Hashes `num_inputs` inputs of `blocks` whole blocks each, every input starting from `key` as
/// its chaining value. Input i uses the counter `counter + i` when `increment_counter`, else
/// `counter`. Every block gets `flags`; the first block of an input also `flags_start`, the last
/// also `flags_end`. Writes one 32-byte chaining value per input to `out`, in input order.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                            const uint32_t key[8], uint64_t counter, bool increment_counter,
                            uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                        const uint32_t key[8], uint64_t counter, bool increment_counter,
                        uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                     const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                     uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                    const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                    uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool increment_counter,
                      uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

/// The compression function on one block; `cv` is replaced by the new chaining value.
void compress_in_place(uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len,
                       uint64_t counter, uint8_t flags);
/// The compression function's full 64-byte output, for the root's extendable output.
void compress_xof(const uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len,
                  uint64_t counter, uint8_t flags, uint8_t out[64]);

}  // namespace qmk::blake3::detail
