// The damaged-file check over arbitrary bytes: the picture tests and the
// archive test must end with an answer from their fixed set, never read
// outside the input, loop or wrap an offset or length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cleanup/smallstuff.hpp"

namespace {

bool known(std::optional<std::string_view> r) {
    using namespace qmk::smallstuff;
    return !r || *r == NOT_THIS_KIND || *r == INCOMPLETE || *r == DAMAGED || *r == ZIP_DIRECTORY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmk::smallstuff;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto picture = check_picture(in);
    if (!known(picture) || picture == ZIP_DIRECTORY) __builtin_trap();
    const auto archive = check_archive(in);
    if (!known(archive) || (archive && *archive != ZIP_DIRECTORY)) __builtin_trap();
    return 0;
}
