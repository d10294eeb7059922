// Zones: which nodes of a tree belong to a program rather than to the user.
//
// A zone is found from names alone: version-history folders (".git"),
// Windows and program folders, package and tool caches, and generated
// project output recognised by marker files beside it (a "target" folder
// next to "Cargo.toml"). Once a folder has a zone, everything below it
// inherits that zone; a file never has one of its own. Zones are computed on
// demand in one pass and not stored in the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/tree.hpp"

namespace qmk::zones {

enum class Zone : uint8_t { Normal = 0, Cache = 1, Program = 2, Git = 3 };

/// Zone byte of a folder from its lower-case name, its parent's lower-case
/// text and, only when the marker rule needs them, its siblings' lower-case
/// names (`siblings` is called at most once).
uint8_t zone_of_name(std::string_view name, std::string_view parent,
                     const std::function<const std::vector<std::string>&()>& siblings);

/// One zone byte per node id of `t` for the subtree of `root`; entries
/// outside it and of removed nodes stay 0. A root id outside the tree gives
/// all zeros.
std::vector<uint8_t> zones(const Tree& t, uint32_t root);

}  // namespace qmk::zones
