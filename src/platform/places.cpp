// The text rules of guarded places, shared by both backends: cleaning a path
// and finding its place in a list of places. POSIX paths compare as bytes;
// Windows paths by the path module's key (ASCII case ignored, "/" read as
// "\"): the platform has no Unicode tables, and every place it guards on
// Windows comes from the environment or the system in the system's own case.
#include "platform/places.hpp"

#include <algorithm>
#include <atomic>
#include <map>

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

namespace {

// `base` continued by `tail`, which is empty or starts with "/".
std::string continued(const std::string& base, std::string_view tail) {
    if (tail.empty()) return base;
    if (base == "/") return std::string(tail);
    return base + std::string(tail);
}

const MountView* mount_by_id(const GuardedPlaces& places, uint64_t id) {
    for (const MountView& m : places.mount_table)
        if (m.id == id) return &m;
    return nullptr;
}

// `path`, a path within the file system of device `dev`, as every mount of
// that device that shows it sees it. A mount whose root is no path (the
// namespace files of nsfs) shows nothing.
void seen_through_mounts(const GuardedPlaces& places, uint64_t dev, const std::string& path,
                         std::vector<std::string>& out) {
    for (const MountView& m : places.mount_table) {
        if (m.dev != dev || !pathstyle::within(path, m.root, pathstyle::Style::Posix)) continue;
        out.push_back(continued(m.point, m.root == "/"
                                             ? std::string_view(path)
                                             : std::string_view(path).substr(m.root.size())));
    }
}

}  // namespace

std::optional<std::vector<std::string>> folder_paths(const GuardedPlaces& places,
                                                     const std::vector<ChainLevel>& chain) {
    std::vector<std::string> out;
    if (chain.empty()) return out;
    // The folder's path from the top, and where the names below each level start in it:
    // below(k) is what level k continues by to reach the folder.
    const size_t top = chain.size() - 1;
    std::string whole;
    std::vector<size_t> start(chain.size(), 0);
    for (size_t k = top; k-- > 0;) {
        start[k] = whole.size();
        whole += '/';
        whole += chain[k].name;
    }
    const auto below = [&](size_t k) {
        return k == 0 ? std::string_view{} : std::string_view(whole).substr(start[k - 1]);
    };
    out.push_back(whole.empty() ? "/" : whole);
    for (size_t k = 0; k <= top; ++k) {
        const ChainLevel& level = chain[k];
        if (level.dev != 0 || level.ino != 0) {
            for (const PlaceId& id : places.ids)
                if (id.dev == level.dev && id.ino == level.ino && !id.path.empty())
                    out.push_back(continued(id.path, below(k)));
        }
        // The highest level reached through a mount is that mount's root.
        if (level.mount == 0 || (k < top && chain[k + 1].mount == level.mount)) continue;
        const MountView* m = mount_by_id(places, level.mount);
        if (!m) return std::nullopt;
        if (!m->root.empty())
            seen_through_mounts(places, m->dev, continued(m->root, below(k)), out);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Place entry_place(const GuardedPlaces& places, const std::vector<std::string>& folder,
                  uint64_t folder_mount, const ChainLevel& entry) {
    std::vector<std::string> seen;
    seen.reserve(folder.size() + 1);
    const std::string tail = "/" + entry.name;
    for (const std::string& f : folder) seen.push_back(continued(f, tail));
    if (entry.dev != 0 || entry.ino != 0) {
        for (const PlaceId& id : places.ids)
            if (id.dev == entry.dev && id.ino == entry.ino && !id.path.empty())
                seen.push_back(id.path);
    }
    if (entry.mount != 0 && entry.mount != folder_mount) {
        // The entry is the root of a mount of its own.
        const MountView* m = mount_by_id(places, entry.mount);
        if (!m) return Place::Unknown;
        if (!m->root.empty()) seen_through_mounts(places, m->dev, m->root, seen);
    }
    return strongest_place(places, seen);
}

struct GateSession::State {
    GuardedPlaces places;
    std::map<FolderKey, std::optional<std::vector<std::string>>> folders;
};

namespace {

thread_local GateSession::State* t_session = nullptr;
// Tells the places of one session from those of another.
std::atomic<uint64_t> g_sessions{0};

// A session keeps this many folders at most; past it, it starts afresh.
constexpr size_t SESSION_FOLDERS = 4096;

}  // namespace

GateSession::GateSession() {
    if (t_session) return;
    // Read before the session starts, so that this reads the machine.
    GuardedPlaces places = guarded_places();
    places.session = g_sessions.fetch_add(1, std::memory_order_relaxed) + 1;
    own_.reset(new State{std::move(places), {}});
    t_session = own_.get();
}

GateSession::~GateSession() {
    if (own_) t_session = nullptr;
}

GateSession::State* GateSession::current() { return t_session; }

const GuardedPlaces& session_places(GateSession::State& s) { return s.places; }

const std::optional<std::vector<std::string>>* session_folder(GateSession::State& s,
                                                              const FolderKey& key) {
    auto it = s.folders.find(key);
    return it == s.folders.end() ? nullptr : &it->second;
}

void remember_folder(GateSession::State& s, const FolderKey& key,
                     std::optional<std::vector<std::string>> paths) {
    if (s.folders.size() >= SESSION_FOLDERS) s.folders.clear();
    s.folders[key] = std::move(paths);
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
        case Place::Unknown:
            return "a place that cannot be told";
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
