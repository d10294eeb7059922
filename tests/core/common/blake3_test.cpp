/*
 * Checks the BLAKE3 hasher against the JSON vector file for plain hashing, keyed hashing and key
 * derivation, on every backend the host supports, with and without the thread split. It also
 * checks extended output read from an offset, input fed in many uneven pieces, and every backend
 * against the portable one on lengths near chunk and subtree edges. `vector_input` rebuilds the
 * bytes the vector cases hash, `xof_hex` reads a hasher's output as hex, and `feed_split` turns a
 * list of cut points into `update` calls. The last test shows that `finalize` leaves the hasher's
 * state in place.
 */
#include "core/common/blake3.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace qmk::blake3 {
namespace {

// Backends the host cannot run are skipped where `backend_supported` says so, so a test never
// fails for lack of an instruction set.
const Backend ALL_BACKENDS[] = {Backend::Portable, Backend::Sse41, Backend::Avx2, Backend::Avx512};

// The vector cases compare against this input, so byte i must be i mod 251, e.g. byte 251 is 0 and
// byte 252 is 1.
std::vector<uint8_t> vector_input(size_t len) {
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i % 251);
    return in;
}

nlohmann::json load_vectors() {
    return nlohmann::json::parse(
        testing::slurp(std::string(QMK_SOURCE_DIR) + "/tests/data/blake3/test_vectors.json"));
}

// The hasher is const: reading output, at any `seek` byte offset, leaves the hasher unchanged.
// Each output byte is two hex characters.
std::string xof_hex(const Hasher& h, size_t len, uint64_t seek = 0) {
    std::vector<uint8_t> out(len);
    h.finalize_xof(out, seek);
    return to_hex(out);
}

// Feeds `in` to `h` cut at the given points.
void feed_split(Hasher& h, const std::vector<uint8_t>& in, std::vector<size_t> cuts) {
    // Cuts are sorted, so they may be given in any order. Each must be at most `in.size()`, and a
    // repeated cut gives a zero-length update. For 10 bytes and cuts {7, 3}, the updates cover
    // [0,3), [3,7) and [7,10).
    std::sort(cuts.begin(), cuts.end());
    size_t at = 0;
    for (size_t c : cuts) {
        h.update(in.data() + at, c - at);
        at = c;
    }
    h.update(in.data() + at, in.size() - at);
}

TEST(Blake3, OfficialVectorsEveryBackendModeAndThreading) {
    nlohmann::json v = load_vectors();
    ASSERT_TRUE(v.contains("cases"));
    const std::string key = v["key"];
    const std::string context = v["context_string"];
    std::span<const uint8_t, KEY_LEN> key_span(reinterpret_cast<const uint8_t*>(key.data()),
                                               KEY_LEN);
    for (Backend b : ALL_BACKENDS) {
        if (!backend_supported(b)) continue;
        for (bool parallel : {false, true}) {
            for (const auto& c : v["cases"]) {
                size_t len = c["input_len"];
                SCOPED_TRACE(std::string(backend_name(b)) + " len " + std::to_string(len) +
                             (parallel ? " parallel" : ""));
                auto in = vector_input(len);
                const std::string want_hash = c["hash"];
                const std::string want_keyed = c["keyed_hash"];
                const std::string want_derive = c["derive_key"];

                Hasher h;
                h.set_backend(b);
                h.set_parallel(parallel);
                h.update(in.data(), in.size());
                // Half the hex length is the byte count, so this reads the file's whole extended
                // output. `finalize` gives the first 32 bytes, which are the first 64 hex
                // characters.
                EXPECT_EQ(xof_hex(h, want_hash.size() / 2), want_hash);
                EXPECT_EQ(to_hex(h.finalize()), want_hash.substr(0, 64));
                // Extended output read from the middle matches the same bytes.
                EXPECT_EQ(xof_hex(h, 40, 31), want_hash.substr(62, 80));

                // The key is the JSON string's own bytes, and the span takes exactly KEY_LEN of
                // them.
                Hasher k = Hasher::keyed(key_span);
                k.set_backend(b);
                k.set_parallel(parallel);
                k.update(in.data(), in.size());
                EXPECT_EQ(xof_hex(k, want_keyed.size() / 2), want_keyed);

                Hasher d = Hasher::derive_key(context);
                d.set_backend(b);
                d.set_parallel(parallel);
                d.update(in.data(), in.size());
                EXPECT_EQ(xof_hex(d, want_derive.size() / 2), want_derive);
            }
        }
    }
}

TEST(Blake3, VectorsHoldWhenFedByteByByteAndInOddPieces) {
    nlohmann::json v = load_vectors();
    for (const auto& c : v["cases"]) {
        size_t len = c["input_len"];
        SCOPED_TRACE(len);
        auto in = vector_input(len);
        // Only the first 64 hex characters, the 32-byte digest that `finalize` returns, are
        // compared here.
        const std::string want = std::string(c["hash"]).substr(0, 64);
        Hasher one;
        for (size_t i = 0; i < len; ++i) one.update(in.data() + i, 1);
        EXPECT_EQ(to_hex(one.finalize()), want);
        Hasher odd;
        std::vector<size_t> cuts;
        // Cuts step by 1023 plus at % 7, so they drift off the 1024-byte chunk edges: 0, 1023,
        // 2047 and so on. The cut at 0 adds a zero-length first update.
        for (size_t at = 0; at < len; at += 1023 + at % 7) cuts.push_back(at);
        feed_split(odd, in, cuts);
        EXPECT_EQ(to_hex(odd.finalize()), want);
    }
}

// The backends and the thread split against each other, on lengths around chunk and subtree
// edges and at random, fed whole and cut at random points.
TEST(Blake3, BackendsAgreeOnRandomInputsAndSplits) {
    // A fixed seed makes the random lengths, bytes and cuts the same on every run, so a failure
    // can be reproduced.
    std::mt19937_64 rng(20261212);
    std::vector<size_t> lens = {1,
                                63,
                                64,
                                65,
                                1023,
                                1024,
                                1025,
                                2047,
                                2048,
                                2049,
                                4096 * 4,
                                16 * 1024,
                                16 * 1024 + 1,
                                31 * 1024 + 5,
                                64 * 1024,
                                128 * 1024,
                                128 * 1024 + 1,
                                256 * 1024 - 1,
                                1000 * 1000,
                                (1 << 20) + 17};
    // Six more lengths are drawn below 2 << 20, which is 2,097,152 bytes.
    for (int i = 0; i < 6; ++i) lens.push_back(rng() % (2 << 20));
    for (size_t len : lens) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> in(len);
        for (auto& byte : in) byte = static_cast<uint8_t>(rng());
        // The portable backend, fed whole and without threads, gives the digest that every other
        // combination must match.
        Hasher ref;
        ref.set_backend(Backend::Portable);
        ref.update(in.data(), in.size());
        const Digest want = ref.finalize();
        for (Backend b : ALL_BACKENDS) {
            if (!backend_supported(b)) continue;
            SCOPED_TRACE(backend_name(b));
            for (bool parallel : {false, true}) {
                Hasher whole;
                whole.set_backend(b);
                whole.set_parallel(parallel);
                whole.update(in.data(), in.size());
                EXPECT_EQ(whole.finalize(), want);

                Hasher pieces;
                pieces.set_backend(b);
                pieces.set_parallel(parallel);
                std::vector<size_t> cuts;
                // An empty input gets no cuts, since `rng() % len` would divide by zero.
                size_t ncuts = len == 0 ? 0 : rng() % 6;
                for (size_t c = 0; c < ncuts; ++c) cuts.push_back(rng() % len);
                feed_split(pieces, in, cuts);
                EXPECT_EQ(pieces.finalize(), want);
            }
        }
    }
}

// `finalize` can be called again and gives the same digest. A later `update` carries on from the
// bytes already fed, so "abc" then "def" equals the one-shot hash of "abcdef", while `reset`
// starts over from empty.
TEST(Blake3, ResetAndFinalizeKeepTheHasherUsable) {
    Hasher h;
    h.update("abc");
    Digest abc = h.finalize();
    EXPECT_EQ(abc, h.finalize());
    h.update("def");
    EXPECT_EQ(h.finalize(), hash("abcdef"));
    h.reset();
    h.update("abc");
    EXPECT_EQ(h.finalize(), abc);
    EXPECT_EQ(hash_parallel("abc", 3), abc);
}

}  // namespace
}  // namespace qmk::blake3
