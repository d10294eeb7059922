// Windows keeps no folder open: every question goes by the whole path (see folders.hpp).
#include "platform/folders.hpp"

namespace qmk::platform {

bool FolderMemo::room() { return false; }

FolderMemo::~FolderMemo() = default;

intptr_t FolderMemo::folder(std::string_view) { return -1; }

}  // namespace qmk::platform
