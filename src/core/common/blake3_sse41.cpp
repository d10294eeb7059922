// BLAKE3 chunk loop with SSE4.1: four inputs side by side, one input per 32-bit lane.
// Built with -msse4.1; reached only after the run-time check. Everything here is file-local (see
// blake3_impl.hpp for why).
#include "core/common/blake3_impl.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

namespace qmk::blake3::detail {

namespace {

// always_inline expands every helper at its call, so the sixteen state vectors and message words
// can stay in registers instead of passing through calls; the macro is undefined again before the
// namespace closes.
#define QMK_INLINE inline __attribute__((always_inline))

QMK_INLINE __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
QMK_INLINE __m128i vxor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

// Rotating a 32-bit word by 16 or by 8 only moves whole bytes, so one byte shuffle within each
// word does it.
QMK_INLINE __m128i rot16(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
QMK_INLINE __m128i rot8(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
// SSE4.1 has no 32-bit rotate, so rotations by 12 and 7 are a right shift ORed with a left shift.
// Example: 0x00000001 rotated right by 12 is 1 << 20 = 0x00100000.
QMK_INLINE __m128i rot12(__m128i x) {
    return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
QMK_INLINE __m128i rot7(__m128i x) {
    return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// One round, the four G calls of each half written stage by stage: four independent chains
// side by side give the out-of-order core work while each chain waits on its own result.
QMK_INLINE void half_round(__m128i v[16], int a0, int a1, int a2, int a3, int b0, int b1, int b2,
                           int b3, int c0, int c1, int c2, int c3, int d0, int d1, int d2, int d3,
                           __m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i y0, __m128i y1,
                           __m128i y2, __m128i y3) {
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

// R is a template parameter so that SCHEDULE.idx[R] is a constant expression and each m[IDX[k]] is
// a fixed register choice.
template <int R>
QMK_INLINE void round_fn(__m128i v[16], const __m128i m[16]) {
    // The indices are constants, so the message words stay in registers.
    constexpr const uint8_t(&IDX)[16] = SCHEDULE.idx[R];
    // The first half mixes the columns (a 0-3, b 4-7, c 8-11, d 12-15). The second mixes the
    // diagonals by rotating b, c and d by one, two and three places. G call k takes message words
    // IDX[2k] and IDX[2k+1].
    half_round(v, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, m[IDX[0]], m[IDX[2]],
               m[IDX[4]], m[IDX[6]], m[IDX[1]], m[IDX[3]], m[IDX[5]], m[IDX[7]]);
    half_round(v, 0, 1, 2, 3, 5, 6, 7, 4, 10, 11, 8, 9, 15, 12, 13, 14, m[IDX[8]], m[IDX[10]],
               m[IDX[12]], m[IDX[14]], m[IDX[9]], m[IDX[11]], m[IDX[13]], m[IDX[15]]);
}

// Transposes four rows of four words: out[j] lane i = row i word j.
QMK_INLINE void transpose4(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i* out) {
    // Example: with r0 = a0 a1 a2 a3 and r1 = b0 b1 b2 b3, t0 is a0 b0 a1 b1; with t2 = c0 d0 c1
    // d1, out[0] is a0 b0 c0 d0.
    __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    __m128i t1 = _mm_unpackhi_epi32(r0, r1);
    __m128i t2 = _mm_unpacklo_epi32(r2, r3);
    __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    out[0] = _mm_unpacklo_epi64(t0, t2);
    out[1] = _mm_unpackhi_epi64(t0, t2);
    out[2] = _mm_unpacklo_epi64(t1, t3);
    out[3] = _mm_unpackhi_epi64(t1, t3);
}

QMK_INLINE __m128i loadu(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Quarter q of the 64-byte block holds words 4q to 4q+3 of each input, so its transpose fills
// m[4q] to m[4q+3]. Each input must have blocks * BLOCK_LEN readable bytes, and unaligned loads
// allow any address.
QMK_INLINE void load_msg(const uint8_t* const* in, size_t block, __m128i m[16]) {
    const size_t off = block * BLOCK_LEN;
    for (size_t q = 0; q < 4; ++q)
        transpose4(loadu(in[0] + off + 16 * q), loadu(in[1] + off + 16 * q),
                   loadu(in[2] + off + 16 * q), loadu(in[3] + off + 16 * q), m + 4 * q);
}

// Runs four inputs in step; all four start from key and take the same number of blocks.
void hash4(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
           bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
           uint8_t* out) {
    // Each lane gets its own 64-bit counter split into words. Example: counter 0xFFFFFFFF with
    // increment_counter gives lane 1 the value 0x100000000, so lo 0 and hi 1.
    alignas(16) uint32_t lo[4], hi[4];
    for (int i = 0; i < 4; ++i) {
        uint64_t c = counter + (increment_counter ? static_cast<uint64_t>(i) : 0);
        lo[i] = static_cast<uint32_t>(c);
        hi[i] = static_cast<uint32_t>(c >> 32);
    }
    const __m128i ctr_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i ctr_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    // Only whole blocks pass through here, so the block length is always BLOCK_LEN.
    const __m128i blen = _mm_set1_epi32(static_cast<int>(BLOCK_LEN));

    __m128i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(key[i]));

    // When blocks is 1, that block carries both flags_start and flags_end. When blocks is 0, the
    // loop never runs and every lane's output is the key.
    uint8_t f = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
        if (b + 1 == blocks) f |= flags_end;
        __m128i m[16];
        load_msg(in, b, m);
        __m128i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm_set1_epi32(static_cast<int>(IV[0])),
                         _mm_set1_epi32(static_cast<int>(IV[1])),
                         _mm_set1_epi32(static_cast<int>(IV[2])),
                         _mm_set1_epi32(static_cast<int>(IV[3])),
                         ctr_lo,
                         ctr_hi,
                         blen,
                         _mm_set1_epi32(f)};
        round_fn<0>(v, m);
        round_fn<1>(v, m);
        round_fn<2>(v, m);
        round_fn<3>(v, m);
        round_fn<4>(v, m);
        round_fn<5>(v, m);
        round_fn<6>(v, m);
        // The new chaining value is the first half of the state XORed with the second; v[8] to
        // v[15] are then dropped.
        for (int i = 0; i < 8; ++i) h[i] = vxor(v[i], v[i + 8]);
        // Only the first block keeps flags_start.
        f = flags;
    }

    // Words 0-3 and 4-7 of the four chaining values, transposed back into rows.
    __m128i a[4], b4[4];
    transpose4(h[0], h[1], h[2], h[3], a);
    transpose4(h[4], h[5], h[6], h[7], b4);
    for (int lane = 0; lane < 4; ++lane) {
        // Little-endian words go straight out as bytes, 32 bytes per input.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lane * CV_LEN), a[lane]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lane * CV_LEN + 16), b4[lane]);
    }
}

#undef QMK_INLINE

}  // namespace

void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                     const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                     uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
    // counter moves by 4 per group only when incrementing, so input i still gets counter + i.
    while (num_inputs >= 4) {
        hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
        if (increment_counter) counter += 4;
        inputs += 4;
        num_inputs -= 4;
        out += 4 * CV_LEN;
    }
    // Example: with 3 inputs left, padded is in0, in1, in2, in2. The 128 bytes computed go to tmp,
    // and only the first 96 are copied to out.
    if (num_inputs >= 2) {
        // A partly filled vector costs the same as a full one and beats the narrower paths: the
        // spare lanes repeat the last input and their results are dropped.
        const uint8_t* padded[4];
        for (size_t i = 0; i < 4; ++i) padded[i] = inputs[i < num_inputs ? i : num_inputs - 1];
        uint8_t tmp[4 * CV_LEN];
        hash4(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
        std::memcpy(out, tmp, num_inputs * CV_LEN);
        return;
    }
    // This path is reached with zero or one input left.
    hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                       flags_start, flags_end, out);
}

}  // namespace qmk::blake3::detail

#endif
