// The byte-choice rule shared by every console backend.
#include "platform/console.hpp"

namespace qmk::platform {

ByteChoice choose_bytes(std::optional<std::string_view> utf8_switch, uint32_t code_page,
                        std::string_view text) {
    if (utf8_switch && *utf8_switch == "1") return ByteChoice::Utf8;
    if (code_page == 0 || code_page == 65001) return ByteChoice::Utf8;
    for (unsigned char c : text) {
        if (c >= 0x80) return ByteChoice::CodePage;
    }
    return ByteChoice::Utf8;
}

}  // namespace qmk::platform
