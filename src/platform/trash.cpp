// The parts of the Recycle Bin both backends share: the shell's path list and flags.
#include "platform/trash.hpp"

#include "platform/utf16.hpp"

namespace qmk::platform {

std::u16string shell_path_list(const std::vector<std::string>& paths) {
    std::u16string out;
    for (const auto& p : paths) {
        out += utf16_from_wtf8(p);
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
