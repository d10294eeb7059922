// BLAKE3 chunk loop with AVX-512: sixteen inputs side by side, one input per 32-bit lane.
// Built with -mavx512f -mavx512vl; reached only after the run-time check. Everything here is
// file-local (see blake3_impl.hpp for why).
#include "core/common/blake3_impl.hpp"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12 flags the undefined-value helpers inside its own AVX-512 intrinsics at -O2 and above.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstring>

namespace qmk::blake3::detail {

namespace {

#define QMK_INLINE inline __attribute__((always_inline))

constexpr size_t PREFETCH_AHEAD = 4 * BLOCK_LEN;

QMK_INLINE __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
QMK_INLINE __m512i vxor(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

// One round, the four G calls of each half written stage by stage: four independent chains
// side by side give the out-of-order core work while each chain waits on its own result.
QMK_INLINE void half_round(__m512i v[16], int a0, int a1, int a2, int a3, int b0, int b1, int b2,
                           int b3, int c0, int c1, int c2, int c3, int d0, int d1, int d2, int d3,
                           __m512i x0, __m512i x1, __m512i x2, __m512i x3, __m512i y0, __m512i y1,
                           __m512i y2, __m512i y3) {
    v[a0] = add(add(v[a0], v[b0]), x0);
    v[a1] = add(add(v[a1], v[b1]), x1);
    v[a2] = add(add(v[a2], v[b2]), x2);
    v[a3] = add(add(v[a3], v[b3]), x3);
    v[d0] = _mm512_ror_epi32(vxor(v[d0], v[a0]), 16);
    v[d1] = _mm512_ror_epi32(vxor(v[d1], v[a1]), 16);
    v[d2] = _mm512_ror_epi32(vxor(v[d2], v[a2]), 16);
    v[d3] = _mm512_ror_epi32(vxor(v[d3], v[a3]), 16);
    v[c0] = add(v[c0], v[d0]);
    v[c1] = add(v[c1], v[d1]);
    v[c2] = add(v[c2], v[d2]);
    v[c3] = add(v[c3], v[d3]);
    v[b0] = _mm512_ror_epi32(vxor(v[b0], v[c0]), 12);
    v[b1] = _mm512_ror_epi32(vxor(v[b1], v[c1]), 12);
    v[b2] = _mm512_ror_epi32(vxor(v[b2], v[c2]), 12);
    v[b3] = _mm512_ror_epi32(vxor(v[b3], v[c3]), 12);
    v[a0] = add(add(v[a0], v[b0]), y0);
    v[a1] = add(add(v[a1], v[b1]), y1);
    v[a2] = add(add(v[a2], v[b2]), y2);
    v[a3] = add(add(v[a3], v[b3]), y3);
    v[d0] = _mm512_ror_epi32(vxor(v[d0], v[a0]), 8);
    v[d1] = _mm512_ror_epi32(vxor(v[d1], v[a1]), 8);
    v[d2] = _mm512_ror_epi32(vxor(v[d2], v[a2]), 8);
    v[d3] = _mm512_ror_epi32(vxor(v[d3], v[a3]), 8);
    v[c0] = add(v[c0], v[d0]);
    v[c1] = add(v[c1], v[d1]);
    v[c2] = add(v[c2], v[d2]);
    v[c3] = add(v[c3], v[d3]);
    v[b0] = _mm512_ror_epi32(vxor(v[b0], v[c0]), 7);
    v[b1] = _mm512_ror_epi32(vxor(v[b1], v[c1]), 7);
    v[b2] = _mm512_ror_epi32(vxor(v[b2], v[c2]), 7);
    v[b3] = _mm512_ror_epi32(vxor(v[b3], v[c3]), 7);
}

template <int R>
QMK_INLINE void round_fn(__m512i v[16], const __m512i m[16]) {
    // The indices are constants, so the message words stay in registers.
    constexpr const uint8_t(&IDX)[16] = SCHEDULE.idx[R];
    half_round(v, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, m[IDX[0]], m[IDX[2]],
               m[IDX[4]], m[IDX[6]], m[IDX[1]], m[IDX[3]], m[IDX[5]], m[IDX[7]]);
    half_round(v, 0, 1, 2, 3, 5, 6, 7, 4, 10, 11, 8, 9, 15, 12, 13, 14, m[IDX[8]], m[IDX[10]],
               m[IDX[12]], m[IDX[14]], m[IDX[9]], m[IDX[11]], m[IDX[13]], m[IDX[15]]);
}

// Loads block `block` of sixteen inputs and transposes it, so that m[j] holds word j of every
// input (lane i = input i).
QMK_INLINE void load_msg(const uint8_t* const* in, size_t block, __m512i m[16]) {
    const size_t off = block * BLOCK_LEN;
    __m512i r[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(in[i] + off);
    // Sixteen streams 1 KiB apart are more than the hardware prefetcher follows well; asking
    // for a few blocks ahead hides most of the memory latency. A prefetch never faults.
    for (int i = 0; i < 16; ++i)
        _mm_prefetch(reinterpret_cast<const char*>(in[i] + off + PREFETCH_AHEAD), _MM_HINT_T0);
    // Pairs of rows interleaved by 32-bit word, then by 64-bit pair: in every 128-bit lane q of
    // x[4g+k] sit the words k+4q of inputs 4g..4g+3.
    __m512i x[16];
    for (size_t gi = 0; gi < 4; ++gi) {
        __m512i ab_lo = _mm512_unpacklo_epi32(r[4 * gi], r[4 * gi + 1]);
        __m512i ab_hi = _mm512_unpackhi_epi32(r[4 * gi], r[4 * gi + 1]);
        __m512i cd_lo = _mm512_unpacklo_epi32(r[4 * gi + 2], r[4 * gi + 3]);
        __m512i cd_hi = _mm512_unpackhi_epi32(r[4 * gi + 2], r[4 * gi + 3]);
        x[4 * gi + 0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
        x[4 * gi + 1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
        x[4 * gi + 2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
        x[4 * gi + 3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
    }
    // Gather lane q of the four groups into one vector per word.
    for (int k = 0; k < 4; ++k) {
        __m512i t0 = _mm512_shuffle_i32x4(x[k], x[4 + k], 0x44);
        __m512i t1 = _mm512_shuffle_i32x4(x[k], x[4 + k], 0xEE);
        __m512i t2 = _mm512_shuffle_i32x4(x[8 + k], x[12 + k], 0x44);
        __m512i t3 = _mm512_shuffle_i32x4(x[8 + k], x[12 + k], 0xEE);
        m[k + 0] = _mm512_shuffle_i32x4(t0, t2, 0x88);
        m[k + 4] = _mm512_shuffle_i32x4(t0, t2, 0xDD);
        m[k + 8] = _mm512_shuffle_i32x4(t1, t3, 0x88);
        m[k + 12] = _mm512_shuffle_i32x4(t1, t3, 0xDD);
    }
}

void hash16(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
            bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
            uint8_t* out) {
    alignas(64) uint32_t lo[16], hi[16];
    for (int i = 0; i < 16; ++i) {
        uint64_t c = counter + (increment_counter ? static_cast<uint64_t>(i) : 0);
        lo[i] = static_cast<uint32_t>(c);
        hi[i] = static_cast<uint32_t>(c >> 32);
    }
    const __m512i ctr_lo = _mm512_load_si512(lo);
    const __m512i ctr_hi = _mm512_load_si512(hi);
    const __m512i blen = _mm512_set1_epi32(static_cast<int>(BLOCK_LEN));

    __m512i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));

    uint8_t f = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
        if (b + 1 == blocks) f |= flags_end;
        __m512i m[16];
        load_msg(in, b, m);
        __m512i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm512_set1_epi32(static_cast<int>(IV[0])),
                         _mm512_set1_epi32(static_cast<int>(IV[1])),
                         _mm512_set1_epi32(static_cast<int>(IV[2])),
                         _mm512_set1_epi32(static_cast<int>(IV[3])),
                         ctr_lo,
                         ctr_hi,
                         blen,
                         _mm512_set1_epi32(f)};
        round_fn<0>(v, m);
        round_fn<1>(v, m);
        round_fn<2>(v, m);
        round_fn<3>(v, m);
        round_fn<4>(v, m);
        round_fn<5>(v, m);
        round_fn<6>(v, m);
        for (int i = 0; i < 8; ++i) h[i] = vxor(v[i], v[i + 8]);
        f = flags;
    }

    alignas(64) uint32_t words[8][16];
    for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
    for (int lane = 0; lane < 16; ++lane) {
        uint32_t cv[8];
        for (int i = 0; i < 8; ++i) cv[i] = words[i][lane];
        std::memcpy(out + lane * CV_LEN, cv, CV_LEN);  // x86 is little-endian
    }
}

#undef QMK_INLINE

}  // namespace

void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool increment_counter,
                      uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
    while (num_inputs >= 16) {
        hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
        if (increment_counter) counter += 16;
        inputs += 16;
        num_inputs -= 16;
        out += 16 * CV_LEN;
    }
    if (num_inputs >= 2) {
        // A partly filled vector costs the same as a full one and beats the narrower paths: the
        // spare lanes repeat the last input and their results are dropped.
        const uint8_t* padded[16];
        for (size_t i = 0; i < 16; ++i) padded[i] = inputs[i < num_inputs ? i : num_inputs - 1];
        uint8_t tmp[16 * CV_LEN];
        hash16(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
        std::memcpy(out, tmp, num_inputs * CV_LEN);
        return;
    }
    hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                       flags_start, flags_end, out);
}

}  // namespace qmk::blake3::detail

#endif
