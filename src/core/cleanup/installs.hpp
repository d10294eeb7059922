// Installed-program folders, recognised from folder names alone.
//
// No cleanup rule may suggest anything inside an installed program's own folder
// (a program's files, editor extensions, global command-line tools, a Node.js
// install), and only some rules may suggest anything inside a Python
// site-packages folder. The tests here look at names only and never touch the
// disk; `node_modules_refusal` asks a caller-supplied `exists` callback about at
// most eight paths.
//
// Install flags are a bit set: INSTALLED (1) for a program's own folder or
// anything inside one, SITE_PACKAGES (2) for a site-packages folder or anything
// inside it. Names are compared as exact lower-case UTF-8 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qmk::installs {

inline constexpr uint8_t INSTALLED = 1;
inline constexpr uint8_t SITE_PACKAGES = 2;

/// Refusal texts shown to the user unchanged.
inline constexpr std::string_view REFUSAL_INSTALLED =
    "這是已安裝程式（VS Code、npm 全域工具…）自己的檔案，刪了程式會壞掉。";
inline constexpr std::string_view REFUSAL_NOT_PROJECT =
    "這是已安裝程式（VS Code、npm 全域工具…）自己的檔案，刪了程式會壞掉。"
    "（旁邊沒有 package-lock.json 等鎖定檔或 .git，不像是你自己的專案）";

/// Lock files (and ".git") that mark a node_modules folder as the user's own project.
inline constexpr std::string_view LOCK_FILES[] = {
    "package-lock.json", "pnpm-lock.yaml",      "yarn.lock", "bun.lockb",
    "bun.lock",          "npm-shrinkwrap.json", ".git",
};

/// Flags of one folder from its own, its parent's and its grandparent's
/// lower-case names (an empty text where a level does not exist). Allocates nothing.
uint8_t folder_flags(std::string_view grandparent, std::string_view parent, std::string_view name);

/// OR of `folder_flags` over every component of `path` (either separator;
/// lower-cased here with full Unicode lower-casing).
uint8_t path_flags(std::string_view path);

/// Whether a path through a node_modules folder must not be deleted: nothing
/// when it may, else REFUSAL_INSTALLED or REFUSAL_NOT_PROJECT. `exists` is asked
/// whether something exists at a full path.
std::optional<std::string_view> node_modules_refusal(
    std::string_view path, const std::function<bool(std::string_view)>& exists);

}  // namespace qmk::installs
