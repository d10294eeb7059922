// The native-path builder, over the path styles of platform/pathtext.hpp.
//
// A tree's style follows from its root text (`of_root`): a root beginning with
// "/" is a POSIX tree, any other root follows the Windows rules.
//
// Text built here for display and matching (`Tree::path`) is lossy. Paths
// handed to the OS come from `native_path`, which turns each stored WTF-8 name
// back into the exact bytes it was read from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pathtext.hpp"

namespace qmk::tree {
struct Tree;
}

namespace qmk::pathstyle {

/// The bytes to hand to the OS for node `id`: every name (the root text
/// included) mapped back from WTF-8 to its original bytes, joined with "/"
/// for a POSIX tree and "\" for a Windows tree. When `native_root` is given
/// (the local path a Windows root such as "X:\dir" is mapped to) it replaces
/// the root text and the names are joined with "/".
std::string native_path(const tree::Tree& t, uint32_t id, std::string_view native_root = {});

}  // namespace qmk::pathstyle
