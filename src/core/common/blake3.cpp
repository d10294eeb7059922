#include "core/common/blake3.hpp"

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/common/blake3_impl.hpp"

namespace qmk::blake3 {

using namespace detail;

namespace {

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void store_cv(uint8_t out[32], const uint32_t cv[8]) {
    for (int i = 0; i < 8; ++i) store32(out + 4 * static_cast<ptrdiff_t>(i), cv[i]);
}

inline void load_cv(uint32_t cv[8], const uint8_t in[32]) {
    for (int i = 0; i < 8; ++i) cv[i] = load32(in + 4 * static_cast<ptrdiff_t>(i));
}

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
}

void compress_core(uint32_t v[16], const uint32_t cv[8], const uint8_t block[BLOCK_LEN],
                   uint8_t block_len, uint64_t counter, uint8_t flags) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * static_cast<ptrdiff_t>(i));
    for (int i = 0; i < 8; ++i) v[i] = cv[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = IV[i];
    v[12] = static_cast<uint32_t>(counter);
    v[13] = static_cast<uint32_t>(counter >> 32);
    v[14] = block_len;
    v[15] = flags;
    for (int r = 0; r < 7; ++r) {
        const uint8_t* s = SCHEDULE.idx[r];
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
}

}  // namespace

namespace detail {

void compress_in_place(uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len,
                       uint64_t counter, uint8_t flags) {
    uint32_t v[16];
    compress_core(v, cv, block, block_len, counter, flags);
    for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len,
                  uint64_t counter, uint8_t flags, uint8_t out[64]) {
    uint32_t v[16];
    compress_core(v, cv, block, block_len, counter, flags);
    for (int i = 0; i < 8; ++i) {
        const ptrdiff_t at = 4 * static_cast<ptrdiff_t>(i);
        store32(out + at, v[i] ^ v[i + 8]);
        store32(out + 32 + at, v[i + 8] ^ cv[i]);
    }
}

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                        const uint32_t key[8], uint64_t counter, bool increment_counter,
                        uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
    for (size_t i = 0; i < num_inputs; ++i) {
        uint32_t cv[8];
        std::memcpy(cv, key, sizeof cv);
        uint8_t f = flags | flags_start;
        for (size_t b = 0; b < blocks; ++b) {
            if (b + 1 == blocks) f |= flags_end;
            compress_in_place(cv, inputs[i] + b * BLOCK_LEN, BLOCK_LEN, counter, f);
            f = flags;
        }
        store_cv(out + i * CV_LEN, cv);
        if (increment_counter) ++counter;
    }
}

}  // namespace detail

// ---- backend choice ----

namespace {

bool cpu_has(Backend b) {
#if defined(__x86_64__) || defined(__i386__)
    switch (b) {
        case Backend::Portable:
            return true;
        case Backend::Sse41:
            return __builtin_cpu_supports("sse4.1");
        case Backend::Avx2:
            return __builtin_cpu_supports("avx2");
        case Backend::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }
    return false;
#else
    return b == Backend::Portable;
#endif
}

HashManyFn hash_many_for(Backend b) {
#if defined(__x86_64__) || defined(__i386__)
    switch (b) {
        case Backend::Portable:
            return hash_many_portable;
        case Backend::Sse41:
            return hash_many_sse41;
        case Backend::Avx2:
            return hash_many_avx2;
        case Backend::Avx512:
            return hash_many_avx512;
    }
#else
    (void)b;
#endif
    return hash_many_portable;
}

// The largest vector width plus room for the pairing step, which needs at least two.
constexpr size_t MAX_DEGREE = 16;

// Inputs above this size split their left half off as a task of its own.
constexpr size_t PARALLEL_MIN = size_t{128} * 1024;

struct Ctx {
    const uint32_t* key;
    uint8_t flags;
    HashManyFn hash_many;
    size_t degree;
    bool parallel;
};

// The chaining value of one chunk of at most CHUNK_LEN bytes (a partial chunk or a whole one).
void chunk_cv(const Ctx& cx, const uint8_t* in, size_t len, uint64_t counter, uint8_t out[32]) {
    uint32_t cv[8];
    std::memcpy(cv, cx.key, sizeof cv);
    uint8_t start = CHUNK_START;
    uint8_t block[BLOCK_LEN];
    while (len > BLOCK_LEN) {
        compress_in_place(cv, in, BLOCK_LEN, counter, cx.flags | start);
        start = 0;
        in += BLOCK_LEN;
        len -= BLOCK_LEN;
    }
    std::memset(block, 0, sizeof block);
    std::memcpy(block, in, len);
    compress_in_place(cv, block, static_cast<uint8_t>(len), counter, cx.flags | start | CHUNK_END);
    store_cv(out, cv);
}

// Chaining values of the chunks of `in` (at most `degree` chunks), written side by side.
size_t compress_chunks(const Ctx& cx, const uint8_t* in, size_t len, uint64_t counter,
                       uint8_t* out) {
    const uint8_t* ptrs[MAX_DEGREE];
    size_t n = 0;
    while (len - n * CHUNK_LEN >= CHUNK_LEN) {
        ptrs[n] = in + n * CHUNK_LEN;
        ++n;
    }
    cx.hash_many(ptrs, n, CHUNK_LEN / BLOCK_LEN, cx.key, counter, true, cx.flags, CHUNK_START,
                 CHUNK_END, out);
    size_t rest = len - n * CHUNK_LEN;
    if (rest > 0) {
        chunk_cv(cx, in + n * CHUNK_LEN, rest, counter + n, out + n * CV_LEN);
        ++n;
    }
    return n;
}

// Pairs adjacent chaining values into parent nodes; an odd last one is carried up unchanged.
size_t compress_parents(const Ctx& cx, const uint8_t* cvs, size_t n, uint8_t* out) {
    const uint8_t* ptrs[MAX_DEGREE];
    size_t pairs = n / 2;
    for (size_t i = 0; i < pairs; ++i) ptrs[i] = cvs + 2 * i * CV_LEN;
    cx.hash_many(ptrs, pairs, 1, cx.key, 0, false, cx.flags | PARENT, 0, 0, out);
    if (n % 2 == 1) {
        std::memcpy(out + pairs * CV_LEN, cvs + (n - 1) * CV_LEN, CV_LEN);
        return pairs + 1;
    }
    return pairs;
}

// The left part of a node of `len` bytes (len > CHUNK_LEN): the largest power-of-two number
// of whole chunks that leaves at least one byte to the right.
size_t left_len(size_t len) {
    size_t full_chunks = (len - 1) / CHUNK_LEN;
    return std::bit_floor(full_chunks) * CHUNK_LEN;
}

// Reduces the subtree over `in` to at most max(degree, 2) chaining values that still need
// pairing, so that every level of the tree above the chunks runs through the vector loop too.
// The left subtree is complete and yields exactly `degree` values (2 when degree is 1); the
// right one yields no more than that, and pairing the concatenation is a valid tree level
// because an odd value at the right end rises unchanged, as in the tree itself.
size_t compress_subtree_wide(const Ctx& cx, const uint8_t* in, size_t len, uint64_t counter,
                             uint8_t* out) {
    if (len <= cx.degree * CHUNK_LEN) return compress_chunks(cx, in, len, counter, out);

    size_t left = left_len(len);
    size_t right = len - left;
    uint64_t right_counter = counter + left / CHUNK_LEN;

    uint8_t cvs[2 * MAX_DEGREE * CV_LEN];
    size_t degree = cx.degree;
    if (left > CHUNK_LEN && degree == 1) degree = 2;
    uint8_t* right_out = cvs + degree * CV_LEN;

    size_t left_n = 0, right_n = 0;
    if (cx.parallel && left >= PARALLEL_MIN) {
        tbb::parallel_invoke([&] { left_n = compress_subtree_wide(cx, in, left, counter, cvs); },
                             [&] {
                                 right_n = compress_subtree_wide(cx, in + left, right,
                                                                 right_counter, right_out);
                             });
    } else {
        left_n = compress_subtree_wide(cx, in, left, counter, cvs);
        right_n = compress_subtree_wide(cx, in + left, right, right_counter, right_out);
    }
    if (left_n == 1) {
        // Degree 1 only: the two values are already the pair this node needs.
        std::memcpy(out, cvs, 2 * CV_LEN);
        return 2;
    }
    return compress_parents(cx, cvs, left_n + right_n, out);
}

// The two children of the subtree over `in` (len > CHUNK_LEN), as one 64-byte parent block.
void compress_subtree_to_parent(const Ctx& cx, const uint8_t* in, size_t len, uint64_t counter,
                                uint8_t out[64]) {
    uint8_t cvs[MAX_DEGREE * CV_LEN];
    uint8_t tmp[MAX_DEGREE * CV_LEN];
    size_t n = 0;
    try {
        if (cx.parallel) {
            // While it waits for its halves, this thread runs only tasks of this hash, never
            // unrelated work of the caller's that could reuse the caller's buffers.
            tbb::this_task_arena::isolate(
                [&] { n = compress_subtree_wide(cx, in, len, counter, cvs); });
        } else {
            n = compress_subtree_wide(cx, in, len, counter, cvs);
        }
    } catch (...) {
        // The pool could not take the tasks; the same work on this thread gives the same bytes.
        Ctx serial = cx;
        serial.parallel = false;
        n = compress_subtree_wide(serial, in, len, counter, cvs);
    }
    while (n > 2) {
        n = compress_parents(cx, cvs, n, tmp);
        std::memcpy(cvs, tmp, n * CV_LEN);
    }
    std::memcpy(out, cvs, 2 * CV_LEN);
}

struct Output {
    uint32_t cv[8];
    uint8_t block[BLOCK_LEN];
    uint8_t block_len;
    uint64_t counter;
    uint8_t flags;

    void chaining_value(uint8_t out[32]) const {
        uint32_t c[8];
        std::memcpy(c, cv, sizeof c);
        compress_in_place(c, block, block_len, counter, flags);
        store_cv(out, c);
    }

    void root_bytes(uint64_t seek, uint8_t* out, size_t len) const {
        uint64_t block_counter = seek / 64;
        size_t offset = seek % 64;
        uint8_t buf[64];
        while (len > 0) {
            compress_xof(cv, block, block_len, block_counter, flags | ROOT, buf);
            size_t take = std::min(len, 64 - offset);
            std::memcpy(out, buf + offset, take);
            out += take;
            len -= take;
            offset = 0;
            ++block_counter;
        }
    }
};

Output parent_output(const uint8_t block[64], const uint32_t key[8], uint8_t flags) {
    Output o{};
    std::memcpy(o.cv, key, sizeof o.cv);
    std::memcpy(o.block, block, BLOCK_LEN);
    o.block_len = BLOCK_LEN;
    o.counter = 0;
    o.flags = flags | PARENT;
    return o;
}

}  // namespace

Backend detected_backend() {
    static const Backend best = [] {
        for (Backend b : {Backend::Avx512, Backend::Avx2, Backend::Sse41})
            if (cpu_has(b)) return b;
        return Backend::Portable;
    }();
    return best;
}

bool backend_supported(Backend b) { return cpu_has(b); }

std::string_view backend_name(Backend b) {
    switch (b) {
        case Backend::Portable:
            return "portable";
        case Backend::Sse41:
            return "sse4.1";
        case Backend::Avx2:
            return "avx2";
        case Backend::Avx512:
            return "avx512";
    }
    return "?";
}

size_t backend_degree(Backend b) {
    switch (b) {
        case Backend::Portable:
            return 1;
        case Backend::Sse41:
            return 4;
        case Backend::Avx2:
            return 8;
        case Backend::Avx512:
            return 16;
    }
    return 1;
}

// ---- Hasher ----

Hasher::Hasher() : Hasher(IV, 0) {}

Hasher::Hasher(const uint32_t key[8], uint8_t flags) : flags_(flags), backend_(detected_backend()) {
    std::memcpy(key_, key, sizeof key_);
    chunk_reset(0);
}

Hasher Hasher::keyed(std::span<const uint8_t, KEY_LEN> key) {
    uint32_t k[8];
    load_cv(k, key.data());
    return Hasher(k, KEYED_HASH);
}

Hasher Hasher::derive_key(std::string_view context) {
    Hasher ctx(IV, DERIVE_KEY_CONTEXT);
    ctx.update(context);
    Digest ck = ctx.finalize();
    uint32_t k[8];
    load_cv(k, ck.data());
    return Hasher(k, DERIVE_KEY_MATERIAL);
}

void Hasher::set_backend(Backend b) { backend_ = cpu_has(b) ? b : detected_backend(); }

void Hasher::reset() {
    chunk_reset(0);
    cv_stack_len_ = 0;
}

void Hasher::chunk_reset(uint64_t counter) {
    std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
    chunk_.chunk_counter = counter;
    std::memset(chunk_.buf, 0, sizeof chunk_.buf);
    chunk_.buf_len = 0;
    chunk_.blocks_compressed = 0;
    chunk_.flags = flags_;
}

void Hasher::chunk_update(ChunkState& cs, const uint8_t* in, size_t len) const {
    auto start_flag = [&cs] { return cs.blocks_compressed == 0 ? CHUNK_START : uint8_t{0}; };
    if (cs.buf_len > 0) {
        size_t take = std::min(len, BLOCK_LEN - cs.buf_len);
        std::memcpy(cs.buf + cs.buf_len, in, take);
        cs.buf_len = static_cast<uint8_t>(cs.buf_len + take);
        in += take;
        len -= take;
        if (len > 0) {
            compress_in_place(cs.cv, cs.buf, BLOCK_LEN, cs.chunk_counter, cs.flags | start_flag());
            ++cs.blocks_compressed;
            cs.buf_len = 0;
            std::memset(cs.buf, 0, sizeof cs.buf);
        }
    }
    // A whole block is compressed only when more input follows it: the last block of a chunk
    // needs the end flag, which is known only then.
    while (len > BLOCK_LEN) {
        compress_in_place(cs.cv, in, BLOCK_LEN, cs.chunk_counter, cs.flags | start_flag());
        ++cs.blocks_compressed;
        in += BLOCK_LEN;
        len -= BLOCK_LEN;
    }
    std::memcpy(cs.buf + cs.buf_len, in, len);
    cs.buf_len = static_cast<uint8_t>(cs.buf_len + len);
}

namespace {
Output chunk_output(const uint32_t cv[8], const uint8_t buf[64], uint8_t buf_len, uint64_t counter,
                    uint8_t flags, uint8_t blocks_compressed) {
    Output o{};
    std::memcpy(o.cv, cv, sizeof o.cv);
    std::memcpy(o.block, buf, BLOCK_LEN);
    o.block_len = buf_len;
    o.counter = counter;
    o.flags = static_cast<uint8_t>(flags | (blocks_compressed == 0 ? CHUNK_START : 0) | CHUNK_END);
    return o;
}
}  // namespace

// Keeps the stack merged down to one entry per set bit of `total_chunks`. Merging is lazy: the
// newest entry may still turn out to be the root, so it is merged only once more input exists.
void Hasher::merge_cv_stack(uint64_t total_chunks) {
    size_t post = static_cast<size_t>(std::popcount(total_chunks));
    while (cv_stack_len_ > post) {
        uint8_t* left = cv_stack_ + (cv_stack_len_ - 2) * CV_LEN;
        Output o = parent_output(left, key_, flags_);
        o.chaining_value(left);
        --cv_stack_len_;
    }
}

void Hasher::push_cv(const uint8_t cv[32], uint64_t chunk_counter) {
    merge_cv_stack(chunk_counter);
    std::memcpy(cv_stack_ + cv_stack_len_ * CV_LEN, cv, CV_LEN);
    ++cv_stack_len_;
}

Hasher& Hasher::update(const void* data, size_t len) {
    auto in = static_cast<const uint8_t*>(data);
    if (len == 0) return *this;

    if (chunk_.len() > 0) {
        size_t take = std::min(len, CHUNK_LEN - chunk_.len());
        chunk_update(chunk_, in, take);
        in += take;
        len -= take;
        if (len == 0) return *this;
        Output o = chunk_output(chunk_.cv, chunk_.buf, chunk_.buf_len, chunk_.chunk_counter,
                                chunk_.flags, chunk_.blocks_compressed);
        uint8_t cv[32];
        o.chaining_value(cv);
        push_cv(cv, chunk_.chunk_counter);
        chunk_reset(chunk_.chunk_counter + 1);
    }

    const Ctx cx{key_, flags_, hash_many_for(backend_), backend_degree(backend_), parallel_};
    // Whole subtrees go through the wide path. A subtree must start on a multiple of its own
    // size in chunks. One of two chunks or more is never the root by itself: the two chaining
    // values it leaves are merged once more input exists, or by the finalization.
    while (len > CHUNK_LEN) {
        size_t subtree = std::bit_floor(len);
        uint64_t so_far = chunk_.chunk_counter * CHUNK_LEN;
        while (((subtree - 1) & so_far) != 0) subtree /= 2;
        uint64_t subtree_chunks = subtree / CHUNK_LEN;
        // Input that starts off a subtree boundary (after a short first update, such as a size
        // prefix) would go through ever smaller subtrees, one chunk at the start. Up to the next
        // multiple of the vector width, its chunks go side by side through the vector loop
        // instead, each pushed as its own chaining value, the last byte left to the chunk state
        // (the last chunk may be the root). Input that is one whole subtree (a small file read
        // at once) goes through the wide path whole, its last chunk among the others.
        if (subtree_chunks < cx.degree && subtree != len) {
            const uint64_t to_boundary = cx.degree - chunk_.chunk_counter % cx.degree;
            const size_t batch =
                static_cast<size_t>(std::min<uint64_t>(to_boundary, (len - 1) / CHUNK_LEN));
            if (batch >= 2) {
                uint8_t cvs[MAX_DEGREE * CV_LEN];
                compress_chunks(cx, in, batch * CHUNK_LEN, chunk_.chunk_counter, cvs);
                for (size_t i = 0; i < batch; ++i)
                    push_cv(cvs + i * CV_LEN, chunk_.chunk_counter + i);
                chunk_.chunk_counter += batch;
                in += batch * CHUNK_LEN;
                len -= batch * CHUNK_LEN;
                continue;
            }
        }
        if (subtree <= CHUNK_LEN) {
            uint8_t cv[32];
            chunk_cv(cx, in, subtree, chunk_.chunk_counter, cv);
            push_cv(cv, chunk_.chunk_counter);
        } else {
            uint8_t pair[64];
            compress_subtree_to_parent(cx, in, subtree, chunk_.chunk_counter, pair);
            push_cv(pair, chunk_.chunk_counter);
            push_cv(pair + CV_LEN, chunk_.chunk_counter + subtree_chunks / 2);
        }
        chunk_.chunk_counter += subtree_chunks;
        in += subtree;
        len -= subtree;
    }
    if (len > 0) {
        chunk_update(chunk_, in, len);
        merge_cv_stack(chunk_.chunk_counter);
    }
    return *this;
}

Digest Hasher::finalize() const {
    Digest d{};
    finalize_xof(d, 0);
    return d;
}

void Hasher::finalize_xof(std::span<uint8_t> out, uint64_t seek) const {
    Output o = chunk_output(chunk_.cv, chunk_.buf, chunk_.buf_len, chunk_.chunk_counter,
                            chunk_.flags, chunk_.blocks_compressed);
    if (cv_stack_len_ == 0) {
        o.root_bytes(seek, out.data(), out.size());
        return;
    }
    size_t remaining;
    if (chunk_.len() > 0) {
        remaining = cv_stack_len_;
    } else {
        // Input ended on a subtree boundary: the top two stack entries are the last pair.
        o = parent_output(cv_stack_ + (cv_stack_len_ - 2) * CV_LEN, key_, flags_);
        remaining = cv_stack_len_ - 2u;
    }
    uint8_t block[64];
    while (remaining > 0) {
        --remaining;
        std::memcpy(block, cv_stack_ + remaining * CV_LEN, CV_LEN);
        o.chaining_value(block + CV_LEN);
        o = parent_output(block, key_, flags_);
    }
    o.root_bytes(seek, out.data(), out.size());
}

Digest hash(const void* data, size_t len) {
    Hasher h;
    h.update(data, len);
    return h.finalize();
}

Digest hash_parallel(const void* data, size_t len) {
    Hasher h;
    h.set_parallel(true);
    h.update(data, len);
    return h.finalize();
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(DIGITS[b >> 4]);
        s.push_back(DIGITS[b & 15]);
    }
    return s;
}

}  // namespace qmk::blake3
