// The parts of the Recycle Bin both backends share: the shell's path list and flags.
#include "platform/trash.hpp"

namespace qmk::platform {

std::u16string shell_path_list(const std::vector<std::string>& paths) {
    std::u16string out;
    for (const auto& p : paths) {
        // WTF-8 to UTF-16: a lone surrogate (stored in three bytes) comes back as itself.
        size_t i = 0;
        while (i < p.size()) {
            const auto b = static_cast<unsigned char>(p[i]);
            uint32_t cp = 0xFFFD;
            size_t len = 1;
            auto cont = [&](size_t k) {
                return i + k < p.size() && (static_cast<unsigned char>(p[i + k]) & 0xC0) == 0x80;
            };
            auto at = [&](size_t k) {
                return static_cast<uint32_t>(static_cast<unsigned char>(p[i + k]) & 0x3F);
            };
            if (b < 0x80) {
                cp = b;
            } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
                cp = ((b & 0x1Fu) << 6) | at(1);
                len = 2;
            } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
                cp = ((b & 0x0Fu) << 12) | (at(1) << 6) | at(2);
                len = 3;
                if (cp < 0x800) cp = 0xFFFD;
            } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
                cp = ((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
                len = 4;
                if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
            }
            i += len;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(cp));
            }
        }
        out.push_back(u'\0');
    }
    out.push_back(u'\0');
    return out;
}

uint32_t shell_delete_flags(bool warn_permanent) {
    constexpr uint32_t SILENT = 0x4, NO_CONFIRMATION = 0x10, ALLOW_UNDO = 0x40, NO_ERROR_UI = 0x400,
                       WANT_NUKE_WARNING = 0x4000;
    uint32_t f = SILENT | NO_CONFIRMATION | ALLOW_UNDO | NO_ERROR_UI;
    if (warn_permanent) f |= WANT_NUKE_WARNING;
    return f;
}

}  // namespace qmk::platform
