// Picture decoding as untrusted input (stb_image is not hardened against hostile files): no
// crash, no allocation past the bounds, and whatever decodes has the shape it claims and hashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/duplicates/picture.hpp"
#include "core/duplicates/simimages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmk;
    // A small limit keeps each run small; the checks are the same at any limit. Decoding and
    // hashing cost about 0.4 s of CPU per million pixels with the fuzzer's instrumentation and
    // the sanitizers, so a larger limit lets a header of a few bytes (a 16 x 393,227 BMP
    // whose rows the decoder fills in) run past the fuzzer's time limit on a busy machine.
    constexpr uint64_t LIMIT = 4ull << 20;
    auto p = picture::decode_bytes(std::span<const uint8_t>(data, size), LIMIT);
    if (!p) return 0;
    if (p->width() == 0 || p->height() == 0 || p->channels() < 1 || p->channels() > 4 ||
        (p->depth() != 1 && p->depth() != 2) || p->byte_size() > LIMIT || p->data() == nullptr)
        std::abort();
    (void)simimages::dhash9(*p);
    (void)simimages::dhash17(*p);
    if (simimages::is_long(p->width(), p->height())) (void)simimages::segment_hashes(*p);
    return 0;
}
