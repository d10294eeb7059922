// BLAKE3 chunk loop with AVX2: eight inputs side by side, one input per 32-bit lane.
// Built with -mavx2; reached only after the run-time check. Everything here is file-local (see
// blake3_impl.hpp for why).
#include "core/common/blake3_impl.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

namespace qmk::blake3::detail {

namespace {

// Forces each helper into its caller, so the sixteen state vectors and sixteen message vectors of
// a compression never pass through a call.
#define QMK_INLINE inline __attribute__((always_inline))

// Lane-wise 32-bit addition, which wraps modulo 2^32 exactly as the uint32_t additions in the
// portable g do; each lane belongs to a different input and never mixes with its neighbours.
QMK_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
QMK_INLINE __m256i vxor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

// Rotations by whole bytes are one byte shuffle; the others two shifts.
QMK_INLINE __m256i rot16(__m256i x) {
    const __m256i mask = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13,
                                         12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
    // AVX2 has no 32-bit rotate instruction, so this rotation and rot8 use one byte shuffle
    // instead.
    return _mm256_shuffle_epi8(x, mask);
}
QMK_INLINE __m256i rot8(__m256i x) {
    const __m256i mask = _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12,
                                         15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1);
    return _mm256_shuffle_epi8(x, mask);
}
QMK_INLINE __m256i rot12(__m256i x) {
    // A right shift by 12 OR a left shift by 20 is a 32-bit right rotation by 12; rot7 uses the
    // same pair with 7 and 25.
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
QMK_INLINE __m256i rot7(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// One round, the four G calls of each half written stage by stage: four independent chains
// side by side give the out-of-order core work while each chain waits on its own result.
QMK_INLINE void half_round(__m256i v[16], int a0, int a1, int a2, int a3, int b0, int b1, int b2,
                           int b3, int c0, int c1, int c2, int c3, int d0, int d1, int d2, int d3,
                           __m256i x0, __m256i x1, __m256i x2, __m256i x3, __m256i y0, __m256i y1,
                           __m256i y2, __m256i y3) {
    // Same steps as the portable g, with the same order of message words: x words are added in the
    // first half of G and y words in the second, each applied to four independent G calls.
    v[a0] = add(add(v[a0], v[b0]), x0);
    v[a1] = add(add(v[a1], v[b1]), x1);
    v[a2] = add(add(v[a2], v[b2]), x2);
    v[a3] = add(add(v[a3], v[b3]), x3);
    v[d0] = rot16(vxor(v[d0], v[a0]));
    v[d1] = rot16(vxor(v[d1], v[a1]));
    v[d2] = rot16(vxor(v[d2], v[a2]));
    v[d3] = rot16(vxor(v[d3], v[a3]));
    v[c0] = add(v[c0], v[d0]);
    v[c1] = add(v[c1], v[d1]);
    v[c2] = add(v[c2], v[d2]);
    v[c3] = add(v[c3], v[d3]);
    v[b0] = rot12(vxor(v[b0], v[c0]));
    v[b1] = rot12(vxor(v[b1], v[c1]));
    v[b2] = rot12(vxor(v[b2], v[c2]));
    v[b3] = rot12(vxor(v[b3], v[c3]));
    v[a0] = add(add(v[a0], v[b0]), y0);
    v[a1] = add(add(v[a1], v[b1]), y1);
    v[a2] = add(add(v[a2], v[b2]), y2);
    v[a3] = add(add(v[a3], v[b3]), y3);
    v[d0] = rot8(vxor(v[d0], v[a0]));
    v[d1] = rot8(vxor(v[d1], v[a1]));
    v[d2] = rot8(vxor(v[d2], v[a2]));
    v[d3] = rot8(vxor(v[d3], v[a3]));
    v[c0] = add(v[c0], v[d0]);
    v[c1] = add(v[c1], v[d1]);
    v[c2] = add(v[c2], v[d2]);
    v[c3] = add(v[c3], v[d3]);
    v[b0] = rot7(vxor(v[b0], v[c0]));
    v[b1] = rot7(vxor(v[b1], v[c1]));
    v[b2] = rot7(vxor(v[b2], v[c2]));
    v[b3] = rot7(vxor(v[b3], v[c3]));
}

// R is a template argument so that SCHEDULE.idx[R] is a constant expression, which needs SCHEDULE
// to be constexpr.
template <int R>
QMK_INLINE void round_fn(__m256i v[16], const __m256i m[16]) {
    // The indices are constants, so the message words stay in registers.
    constexpr const uint8_t(&IDX)[16] = SCHEDULE.idx[R];
    // Column step: a=0..3, b=4..7, c=8..11, d=12..15, taking message words IDX[0..7] in pairs as
    // in compress_core.
    half_round(v, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, m[IDX[0]], m[IDX[2]],
               m[IDX[4]], m[IDX[6]], m[IDX[1]], m[IDX[3]], m[IDX[5]], m[IDX[7]]);
    // Diagonal step: the groups (0,5,10,15), (1,6,11,12), (2,7,8,13) and (3,4,9,14) match the last
    // four g calls of compress_core.
    half_round(v, 0, 1, 2, 3, 5, 6, 7, 4, 10, 11, 8, 9, 15, 12, 13, 14, m[IDX[8]], m[IDX[10]],
               m[IDX[12]], m[IDX[14]], m[IDX[9]], m[IDX[11]], m[IDX[13]], m[IDX[15]]);
}

// Transposes eight rows of eight words: out[j] lane i = row i word j.
QMK_INLINE void transpose8(const __m256i r[8], __m256i* out) {
    // Pairs rows inside each 128-bit half; the 64-bit unpacks then build runs of four rows.
    // permute2x128 with 0x20 joins the low halves of both arguments and 0x31 the high halves. For
    // example, u0 holds word 0 of rows 0..3 low and word 4 high, so out[0] is word 0 of all eight
    // rows.
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Each 64-byte block is read as two 32-byte loads per input: the first half gives message words
// 0..7 and the second gives words 8..15. x86 is little-endian, so no byte swap is needed, unlike
// load32 on big-endian hosts. Every input must be readable for `blocks` whole blocks.
QMK_INLINE void load_msg(const uint8_t* const* in, size_t block, __m256i m[16]) {
    const size_t off = block * BLOCK_LEN;
    __m256i r[8];
    for (size_t half = 0; half < 2; ++half) {
        for (int i = 0; i < 8; ++i)
            r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + off + 32 * half));
        transpose8(r, m + 8 * half);
    }
    // Eight streams 1 KiB apart: asking for a few blocks ahead hides memory latency.
    for (int i = 0; i < 8; ++i)
        _mm_prefetch(reinterpret_cast<const char*>(in[i] + off + 4 * BLOCK_LEN), _MM_HINT_T0);
}

// Compresses eight equal-length inputs in lockstep, with lane i of every vector belonging to input
// i.
void hash8(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
           bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
           uint8_t* out) {
    alignas(32) uint32_t lo[8], hi[8];
    for (int i = 0; i < 8; ++i) {
        // With increment_counter, lane i gets counter+i (one chunk counter per input); parent
        // nodes pass false and all lanes share the counter.
        uint64_t c = counter + (increment_counter ? static_cast<uint64_t>(i) : 0);
        lo[i] = static_cast<uint32_t>(c);
        hi[i] = static_cast<uint32_t>(c >> 32);
    }
    // lo and hi are aligned to 32 bytes because _mm256_load_si256 requires that alignment.
    const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    // Every block here is whole; partial blocks go through chunk_cv on the portable path.
    const __m256i blen = _mm256_set1_epi32(static_cast<int>(BLOCK_LEN));

    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));

    // Start flags apply to the first block only and end flags to the last. With blocks == 1, both
    // land on the same block.
    uint8_t f = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
        if (b + 1 == blocks) f |= flags_end;
        __m256i m[16];
        load_msg(in, b, m);
        __m256i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm256_set1_epi32(static_cast<int>(IV[0])),
                         _mm256_set1_epi32(static_cast<int>(IV[1])),
                         _mm256_set1_epi32(static_cast<int>(IV[2])),
                         _mm256_set1_epi32(static_cast<int>(IV[3])),
                         ctr_lo,
                         ctr_hi,
                         blen,
                         _mm256_set1_epi32(f)};
        round_fn<0>(v, m);
        round_fn<1>(v, m);
        round_fn<2>(v, m);
        round_fn<3>(v, m);
        round_fn<4>(v, m);
        round_fn<5>(v, m);
        round_fn<6>(v, m);
        // Only the first half of the output is kept as the next chaining value, as in
        // compress_in_place.
        for (int i = 0; i < 8; ++i) h[i] = vxor(v[i], v[i + 8]);
        f = flags;
    }

    // The same transpose turns eight word vectors into eight chaining values.
    __m256i cvs[8];
    // h[j] lane i is word j of input i. After the transpose, cvs[i] is input i's eight words, one
    // 32-byte chaining value per store.
    transpose8(h, cvs);
    for (int lane = 0; lane < 8; ++lane)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + lane * CV_LEN), cvs[lane]);
}

#undef QMK_INLINE

}  // namespace

// For example, with 19 inputs, two full groups run with counters c and c+8. The last three inputs
// then share one padded vector at counter c+16. A single input or none goes to the portable loop.
void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                    const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                    uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
    while (num_inputs >= 8) {
        hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
        if (increment_counter) counter += 8;
        inputs += 8;
        num_inputs -= 8;
        out += 8 * CV_LEN;
    }
    if (num_inputs >= 2) {
        // A partly filled vector costs the same as a full one and beats the narrower paths: the
        // spare lanes repeat the last input and their results are dropped.
        const uint8_t* padded[8];
        // The spare lanes read a pointer that is already valid. Their different counters do not
        // matter, because only the first num_inputs results are copied.
        for (size_t i = 0; i < 8; ++i) padded[i] = inputs[i < num_inputs ? i : num_inputs - 1];
        uint8_t tmp[8 * CV_LEN];
        hash8(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
        // tmp holds all eight results, so `out` only needs room for num_inputs chaining values.
        std::memcpy(out, tmp, num_inputs * CV_LEN);
        return;
    }
    hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                       flags_start, flags_end, out);
}

}  // namespace qmk::blake3::detail

#endif
