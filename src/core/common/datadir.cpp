#include "core/common/datadir.hpp"

#include <mutex>

#include "core/common/wtf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/pathtext.hpp"
#include "platform/userdirs.hpp"

namespace qmk {
namespace {

constexpr std::string_view CURRENT_NAME = "Ferrovane";
constexpr std::string_view OLDER_NAME = "rs-quaymark";

std::optional<std::string> non_empty_env(std::string_view name) {
    auto v = platform::get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The data folder's names are joined with "/" in both styles, as Windows takes it too.
std::string join(std::string_view base, std::string_view name) {
    return pathstyle::join(pathstyle::Style::Posix, base, name);
}

// The last resort when the user has no home folder at all: one private folder
// per process with an unpredictable name.
std::string private_fallback_base() {
    static std::once_flag once;
    static std::string base;
    std::call_once(once, [] {
        auto made = platform::make_private_temp_dir("ferrovane-data-");
        // If even that fails, a relative name keeps every write out of shared folders.
        base = made ? *made : std::string();
    });
    return base;
}

std::string base_folder() {
    if (auto local = platform::get_env("LOCALAPPDATA")) return *local;
    if (auto xdg = platform::get_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return *xdg;
    if (auto home = platform::get_env("HOME"); home && !home->empty() && home->front() == '/')
        return join(*home, ".local/share");
    if (auto home = platform::account_home()) return join(*home, ".local/share");
    return private_fallback_base();
}

}  // namespace

std::optional<std::string> data_dir_override() {
    if (auto v = non_empty_env(DATA_DIR_ENV)) return v;
    return non_empty_env(LEGACY_DATA_DIR_ENV);
}

std::string user_data_dir() {
    const std::string base = base_folder();
    std::string current = join(base, CURRENT_NAME);
    if (platform::stat_path(current, /*follow_links=*/true)) return current;
    std::string older = join(base, OLDER_NAME);
    if (auto f = platform::stat_path(older, /*follow_links=*/true); f && f->is_dir) return older;
    return current;
}

std::string data_dir() {
    if (auto o = data_dir_override()) return *o;
    return user_data_dir();
}

std::string data_file(std::string_view name) { return join(data_dir(), name); }

std::optional<std::string> test_hook(std::string_view name) {
    auto sw = platform::get_env(TEST_HOOKS_ENV);
    if (!sw || *sw != "1") return std::nullopt;
    if (!data_dir_override()) return std::nullopt;
    auto v = platform::get_env(name);
    if (!v || v->empty() || !wtf8::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace qmk
