// The text rules of guarded places, shared by both backends: cleaning a path
// and finding its place in a list of places. POSIX paths compare as bytes;
// Windows paths by the path module's key (ASCII case ignored, "/" read as
// "\"): the platform has no Unicode tables, and every place it guards on
// Windows comes from the environment or the system in the system's own case.
#include "platform/places.hpp"

#include <algorithm>

#include "platform/pathtext.hpp"

namespace qmk::platform {
namespace {

pathstyle::Style style_of(bool posix) {
    return posix ? pathstyle::Style::Posix : pathstyle::Style::Windows;
}

// Components of a clean path, split at the separator of its style.
std::vector<std::string_view> fold(std::string_view text, bool posix) {
    return pathstyle::folded(style_of(posix), text);
}

class Judge {
  public:
    Judge(const GuardedPlaces& p, std::string_view clean)
        : places_(p),
          style_(style_of(p.posix)),
          sep_(pathstyle::separator(style_)),
          path_(pathstyle::key(style_, clean)) {}

    Place place() const {
        if (is_root()) return Place::Root;
        if (places_.posix && std::count(path_.begin(), path_.end(), '/') == 1)
            return Place::TopLevel;
        if (any_equal(places_.mounts)) return Place::MountPoint;
        if (has_trash_component() || any_within(places_.trash)) return Place::Trash;
        if (any_within(places_.programs)) return Place::Programs;
        if (any_within(places_.system) && !any_strictly_within(places_.system_temp) &&
            !any_within(places_.system_shared))
            return Place::System;
        if (any_within(places_.own)) return Place::Own;
        for (const auto& u : places_.users) {
            if (u.empty() || is_root_text(pathstyle::key(style_, u))) continue;
            if (!pathstyle::within(path_, u, style_)) continue;
            // The folder itself, or a folder directly in it (the key is as long as the text).
            if (path_.size() == u.size() || path_.find(sep_, u.size() + 1) == std::string::npos)
                return Place::Users;
        }
        if (any_equal(places_.homes)) return Place::Home;
        if (any_within(places_.shared)) return Place::Shared;
        return Place::None;
    }

  private:
    bool is_root_text(const std::string& p) const {
        if (places_.posix) return p == "/";
        if (p.size() == 3 && p[1] == ':' && p[2] == '\\') return true;
        if (p.rfind("\\\\", 0) == 0) {
            return fold(std::string_view(p).substr(2), false).size() < 3;
        }
        return false;
    }
    bool is_root() const { return is_root_text(path_); }

    bool any_equal(const std::vector<std::string>& places) const {
        return std::any_of(places.begin(), places.end(), [&](const std::string& p) {
            return !p.empty() && pathstyle::key(style_, p) == path_;
        });
    }
    bool any_strictly_within(const std::vector<std::string>& places) const {
        return std::any_of(places.begin(), places.end(), [&](const std::string& p) {
            return pathstyle::strictly_within(path_, p, style_);
        });
    }
    bool any_within(const std::vector<std::string>& places) const {
        return std::any_of(places.begin(), places.end(), [&](const std::string& p) {
            return pathstyle::within(path_, p, style_);
        });
    }
    bool has_trash_component() const {
        for (std::string_view c : fold(path_, places_.posix)) {
            if (places_.posix) {
                if (c == ".Trash") return true;
                if (c.size() > 7 && c.substr(0, 7) == ".Trash-" &&
                    std::all_of(c.begin() + 7, c.end(),
                                [](char d) { return d >= '0' && d <= '9'; }))
                    return true;
            } else if (c == "$recycle.bin" || c == "system volume information") {
                return true;
            }
        }
        return false;
    }

    const GuardedPlaces& places_;
    pathstyle::Style style_;
    char sep_;
    std::string path_;
};

}  // namespace

Place place_in(const GuardedPlaces& places, std::string_view clean) {
    return Judge(places, clean).place();
}

Place strongest_place(const GuardedPlaces& places, const std::vector<std::string>& forms) {
    Place best = Place::None;
    for (const auto& f : forms) {
        const Place p = place_in(places, f);
        if (is_refused(p)) return p;
        if (p == Place::Shared) best = p;
    }
    return best;
}

Place place_of(std::string_view path, const GuardedPlaces& places) {
    if (path.empty()) return Place::Empty;
    const std::vector<std::string> forms = judged_forms(path);
    if (forms.empty()) return Place::Relative;
    return strongest_place(places, forms);
}

Place place_by_identity(const GuardedPlaces& places,
                        const std::vector<std::pair<uint64_t, uint64_t>>& chain,
                        std::string_view clean) {
    const char sep = places.posix ? '/' : '\\';
    // The names of the path, nearest last; ancestor k stands above the last k of them.
    size_t root_end = 0;
    if (!places.posix) {
        // A drive ("C:") or a share ("\\server\share") is the top, not a name.
        if (clean.size() >= 2 && clean[1] == ':') {
            root_end = 2;
        } else if (clean.rfind("\\\\", 0) == 0) {
            const size_t server = clean.find('\\', 2);
            const size_t share =
                server == std::string_view::npos ? server : clean.find('\\', server + 1);
            root_end = share == std::string_view::npos ? clean.size() : share;
        }
    }
    const std::vector<std::string_view> names = fold(clean.substr(root_end), places.posix);
    for (size_t k = 0; k < chain.size() && k <= names.size(); ++k) {
        const auto [dev, ino] = chain[k];
        if (dev == 0 && ino == 0) continue;
        for (const PlaceId& id : places.ids) {
            if (id.dev != dev || id.ino != ino || id.path.empty()) continue;
            std::string seen = id.path;
            for (size_t i = names.size() - k; i < names.size(); ++i) {
                if (seen.back() != sep) seen += sep;
                seen += names[i];
            }
            const Place p = place_in(places, seen);
            if (is_refused(p)) return p;
        }
    }
    return Place::None;
}

Place removal_refusal(std::string_view path) {
    auto target = change_target(path, guarded_places());
    if (!target) return Place::None;
    return is_refused(target->place) ? target->place : Place::None;
}

std::string_view place_text(Place p) {
    switch (p) {
        case Place::None:
            return "an ordinary place";
        case Place::Empty:
            return "an empty path";
        case Place::Relative:
            return "a relative path";
        case Place::Root:
            return "the top of a disk";
        case Place::TopLevel:
            return "a top-level folder";
        case Place::MountPoint:
            return "a mount point";
        case Place::Trash:
            return "a Trash folder";
        case Place::System:
            return "a system folder";
        case Place::Programs:
            return "a folder of installed programs";
        case Place::Own:
            return "the program's own folder";
        case Place::Users:
            return "the folder of the users' home folders";
        case Place::Home:
            return "the home folder";
        case Place::Shared:
            return "shared program data";
    }
    return "a guarded place";
}

}  // namespace qmk::platform
