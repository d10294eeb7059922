// The text rules of guarded places, shared by both backends: cleaning a path
// and finding its place in a list of places. POSIX paths compare as bytes;
// Windows paths compare without regard to ASCII case, "/" read as "\".
#include "platform/places.hpp"

#include <algorithm>

#include "platform/pathtext.hpp"

namespace qmk::platform {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string key_of(std::string_view s, bool posix) {
    std::string k(s);
    if (!posix) std::transform(k.begin(), k.end(), k.begin(), lower);
    return k;
}

// Components of a clean path, split at the separator of its style.
std::vector<std::string_view> fold(std::string_view text, bool posix) {
    return pathstyle::folded(posix ? pathstyle::Style::Posix : pathstyle::Style::Windows, text);
}

class Judge {
  public:
    Judge(const GuardedPlaces& p, std::string_view clean)
        : places_(p), sep_(p.posix ? '/' : '\\'), path_(key_of(clean, p.posix)) {}

    Place place() const {
        if (is_root()) return Place::Root;
        if (places_.posix && std::count(path_.begin(), path_.end(), '/') == 1)
            return Place::TopLevel;
        if (any_equal(places_.mounts)) return Place::MountPoint;
        if (has_trash_component() || any_at_or_under(places_.trash)) return Place::Trash;
        if (any_at_or_under(places_.programs)) return Place::Programs;
        if (any_at_or_under(places_.system) && !any_strictly_under(places_.system_temp) &&
            !any_at_or_under(places_.system_shared))
            return Place::System;
        if (any_at_or_under(places_.own)) return Place::Own;
        for (const auto& u : places_.users) {
            const std::string r = key_of(u, places_.posix);
            if (r.empty() || is_root_text(r)) continue;
            if (path_ == r) return Place::Users;
            if (strictly_under(r) && path_.find(sep_, r.size() + 1) == std::string::npos)
                return Place::Users;
        }
        if (any_equal(places_.homes)) return Place::Home;
        if (any_at_or_under(places_.shared)) return Place::Shared;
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

    bool strictly_under(const std::string& root) const {
        if (root.empty() || path_.size() <= root.size()) return false;
        if (path_.compare(0, root.size(), root) != 0) return false;
        // A root ending in its separator ("C:\", "/") is followed by a name at once.
        return root.back() == sep_ || path_[root.size()] == sep_;
    }
    bool any_equal(const std::vector<std::string>& roots) const {
        return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
            return !r.empty() && key_of(r, places_.posix) == path_;
        });
    }
    bool any_strictly_under(const std::vector<std::string>& roots) const {
        return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
            return strictly_under(key_of(r, places_.posix));
        });
    }
    bool any_at_or_under(const std::vector<std::string>& roots) const {
        return any_equal(roots) || any_strictly_under(roots);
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
