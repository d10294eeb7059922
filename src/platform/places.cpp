// The rules of guarded places shared by both backends: the place of a path
// in the lists, the places of a folder from the chain the walk up met, and a
// session's memory. POSIX paths compare as bytes; Windows paths by the path
// module's key (ASCII case ignored, "/" read as "\"): the platform has no
// Unicode tables, and every place it guards on Windows comes from the
// environment or the system in the system's own case.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <map>

#include "platform/pathtext.hpp"
#include "platform/places_internal.hpp"

namespace qmk::platform {
namespace {

pathstyle::Style style_of(bool posix) {
    return posix ? pathstyle::Style::Posix : pathstyle::Style::Windows;
}

// Components of a clean path, split at the separator of its style.
std::vector<std::string_view> fold(std::string_view text, bool posix) {
    return pathstyle::folded(style_of(posix), text);
}

// The names a freedesktop Trash has at the top of a file system: ".Trash" (the
// administrator's, with a folder per user in it) and ".Trash-<uid>".
bool is_trash_name(std::string_view c) {
    if (c == ".Trash") return true;
    return c.size() > 7 && c.substr(0, 7) == ".Trash-" &&
           std::all_of(c.begin() + 7, c.end(), [](char d) { return d >= '0' && d <= '9'; });
}

class Judge {
  public:
    // `shown_elsewhere`: `clean` is a mount point that a folder being judged shows
    // its contents at; its being a mount point then goes without saying.
    Judge(const GuardedPlaces& p, std::string_view clean, bool shown_elsewhere = false)
        : shown_elsewhere_(shown_elsewhere),
          places_(p),
          style_(style_of(p.posix)),
          sep_(pathstyle::separator(style_)),
          path_(pathstyle::key(style_, clean)) {}

    Place place() const {
        if (is_root()) return Place::Root;
        if (places_.posix && std::count(path_.begin(), path_.end(), '/') == 1)
            return Place::TopLevel;
        if (!shown_elsewhere_ && any_equal(places_.mounts)) return Place::MountPoint;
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
    // A Trash folder of a file system stands at its top: directly in a mount
    // point (or in "/", which the table of a chroot may leave out). A folder
    // of that name anywhere else is an ordinary one.
    bool has_trash_component() const {
        if (!places_.posix) {
            for (std::string_view c : fold(path_, false))
                if (c == "$recycle.bin" || c == "system volume information") return true;
            return false;
        }
        size_t start = 1;
        while (start < path_.size()) {
            size_t end = path_.find('/', start);
            if (end == std::string::npos) end = path_.size();
            const std::string_view c = std::string_view(path_).substr(start, end - start);
            if (is_trash_name(c) && is_mount_point(path_.substr(0, start == 1 ? 1 : start - 1)))
                return true;
            start = end + 1;
        }
        return false;
    }
    bool is_mount_point(const std::string& folder) const {
        return folder == "/" || std::find(places_.mounts.begin(), places_.mounts.end(), folder) !=
                                    places_.mounts.end();
    }

    bool shown_elsewhere_;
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

const MachinePlaces& machine_of(const GuardedPlaces& places) {
    static const MachinePlaces none;
    return places.machine ? *places.machine : none;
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
        for (const PlaceId& id : machine_of(places).ids) {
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

// `base` continued by the absolute path `abs` ("/" adds nothing).
std::string joined(const std::string& base, const std::string& abs) {
    return continued(base, abs == "/" ? std::string_view{} : std::string_view(abs));
}

// `path`, a path within the file system of device `dev`, as every mount of
// that device that shows it sees it. A mount whose root is no path shows nothing.
void seen_through_mounts(const GuardedPlaces& places, uint64_t dev, const std::string& path,
                         std::vector<std::string>& out) {
    for (const MountView& m : machine_of(places).mount_table) {
        if (m.dev != dev || !pathstyle::within(path, m.root, pathstyle::Style::Posix)) continue;
        out.push_back(continued(m.point, m.root == "/"
                                             ? std::string_view(path)
                                             : std::string_view(path).substr(m.root.size())));
    }
}

// `path`, a path within the file system of mount `m`, where the mount shows
// it and where a change made through the mount lands.
void seen_through(const GuardedPlaces& places, const MountView& m, const std::string& path,
                  std::vector<std::string>& out) {
    seen_through_mounts(places, m.dev, path, out);
    // An overlay writes every change into its upper layer.
    if (!m.upper.empty()) out.push_back(joined(m.upper, path));
}

// The mount points of every mount of device `dev` whose root lies at or
// under `path` (a path within that file system): what removing `path` empties.
void mounts_taken_along(const GuardedPlaces& places, uint64_t dev, const std::string& path,
                        std::vector<std::string>& out) {
    for (const MountView& m : machine_of(places).mount_table) {
        if (m.dev == dev && !m.root.empty() &&
            pathstyle::within(m.root, path, pathstyle::Style::Posix))
            out.push_back(m.point);
    }
}

// Calls `f` with each place of `list` (sorted by identity) that has the identity dev/ino.
template <class F>
void each_with_identity(const std::vector<PlaceId>& list, uint64_t dev, uint64_t ino, F&& f) {
    if (dev == 0 && ino == 0) return;
    auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(dev, ino),
                               [](const PlaceId& p, const std::pair<uint64_t, uint64_t>& key) {
                                   return std::make_pair(p.dev, p.ino) < key;
                               });
    for (; it != list.end() && it->dev == dev && it->ino == ino; ++it) f(*it);
}

// Each path of `ids` (in any order) with the identity dev/ino.
void ids_of(const std::vector<PlaceId>& ids, uint64_t dev, uint64_t ino,
            std::vector<std::string>& out) {
    if (dev == 0 && ino == 0) return;
    for (const PlaceId& id : ids)
        if (id.dev == dev && id.ino == ino && !id.path.empty()) out.push_back(id.path);
}

bool is_top(const MachinePlaces& machine, const ChainLevel& level) {
    const ChainLevel& top = machine.top;
    return (top.dev != 0 || top.ino != 0) && level.dev == top.dev && level.ino == top.ino &&
           level.mount == top.mount;
}

// The strongest place of the mount points `points` that removing a folder
// empties, those at or under one of its own forms `inside` left out (they go
// with it): the place there, else `MountPoint`; `None` when none is left.
Place taken_along(const GuardedPlaces& places, const std::vector<std::string>& points,
                  const std::vector<std::string>& inside) {
    bool taken = false;
    for (const std::string& point : points) {
        if (std::any_of(inside.begin(), inside.end(), [&](const std::string& form) {
                return pathstyle::within(point, form, pathstyle::Style::Posix);
            }))
            continue;
        const Place p = Judge(places, point, true).place();
        if (is_refused(p)) return p;
        taken = true;
    }
    return taken ? Place::MountPoint : Place::None;
}

}  // namespace

std::optional<FolderPlaces> folder_paths(const GuardedPlaces& places,
                                         const std::vector<ChainLevel>& chain) {
    const MachinePlaces& machine = machine_of(places);
    FolderPlaces out;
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
    out.paths.push_back(whole.empty() ? "/" : whole);
    // A rename cannot leave a mount, nor a btrfs subvolume (a device of its own within the
    // mount): the highest folder of each is a top, where a Trash may stand.
    const auto reach_top = [&](size_t k) {
        return k == top || chain[k + 1].mount != chain[k].mount || chain[k + 1].dev != chain[k].dev;
    };
    out.reach_top = reach_top(0);
    for (size_t k = 0; k < top && !out.in_trash; ++k)
        out.in_trash = reach_top(k + 1) && is_trash_name(chain[k].name);
    std::vector<std::string> known;
    for (size_t k = 0; k <= top; ++k) {
        const ChainLevel& level = chain[k];
        known.clear();
        ids_of(machine.ids, level.dev, level.ino, known);
        each_with_identity(machine.shown, level.dev, level.ino,
                           [&](const PlaceId& s) { known.push_back(s.path); });
        for (const std::string& path : known) out.paths.push_back(continued(path, below(k)));
        // The highest level reached through a mount is that mount's root.
        if (level.mount == 0 || (k < top && chain[k + 1].mount == level.mount)) continue;
        const MountView* m = find_mount(machine.mount_table, level.mount);
        if (!m) {
            // The mount that holds the process root is missing from a chroot's table;
            // the names from the root are then the whole story.
            if (k == top && is_top(machine, level)) continue;
            return std::nullopt;
        }
        if (m->root.empty()) continue;
        const std::string in_fs = continued(m->root, below(k));
        seen_through(places, *m, in_fs, out.paths);
        if (level.mount == chain[0].mount) {
            out.dev = m->dev;
            out.in_fs = in_fs;
        }
    }
    std::sort(out.paths.begin(), out.paths.end());
    out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
    return out;
}

Place entry_place(const GuardedPlaces& places, const FolderPlaces& folder, uint64_t folder_mount,
                  const ChainLevel& entry) {
    const MachinePlaces& machine = machine_of(places);
    // A Trash at the top of a subvolume is a Trash as much as one at the top of a mount,
    // which the names of the folder's paths tell.
    if (folder.in_trash || (folder.reach_top && is_trash_name(entry.name))) return Place::Trash;
    std::vector<std::string> seen;
    seen.reserve(folder.paths.size() + 2);
    const std::string tail = "/" + entry.name;
    for (const std::string& f : folder.paths) seen.push_back(continued(f, tail));
    ids_of(machine.ids, entry.dev, entry.ino, seen);
    // The entry's own path within its file system, for the mounts it takes along.
    uint64_t dev = folder.dev;
    std::string in_fs = folder.in_fs.empty() ? std::string() : continued(folder.in_fs, tail);
    if (entry.mount != 0 && entry.mount != folder_mount) {
        // The entry is the root of a mount of its own.
        const MountView* m = find_mount(machine.mount_table, entry.mount);
        if (!m) return Place::Unknown;
        dev = m->dev;
        in_fs = m->root;
        if (!in_fs.empty()) seen_through(places, *m, in_fs, seen);
    }
    const Place here = strongest_place(places, seen);
    if (is_refused(here)) return here;
    // Each mount point it shows its contents at, found by the table's text and
    // by identity. A mount point inside the entry itself (a bind of one of its
    // folders onto another) goes with it, and is never entered.
    std::vector<std::string> points;
    if (!in_fs.empty()) mounts_taken_along(places, dev, in_fs, points);
    each_with_identity(machine.shown, entry.dev, entry.ino,
                       [&](const PlaceId& s) { points.push_back(s.path); });
    const Place taken = taken_along(places, points, seen);
    return taken != Place::None ? taken : here;
}

Place met_place(const GuardedPlaces& places, uint64_t dev, uint64_t ino, std::string_view inside) {
    std::vector<std::string> points;
    each_with_identity(machine_of(places).shown, dev, ino,
                       [&](const PlaceId& s) { points.push_back(s.path); });
    if (points.empty()) return Place::None;
    std::vector<std::string> own;
    if (!inside.empty()) own.emplace_back(inside);
    return taken_along(places, points, own);
}

struct GateSession::State {
    MountWatch watch;  // started before the places are read
    GuardedPlaces places;
    std::map<FolderKey, KnownFolder> folders;
    uint64_t judgement = 0;
};

namespace {

thread_local GateSession::State* t_session = nullptr;
// Tells the places of one session from those of another.
std::atomic<uint64_t> g_sessions{0};

// A session keeps this many folders at most; past it, it starts afresh.
constexpr size_t SESSION_FOLDERS = 4096;

// The machine's places, read for session `s` (which the reading must not see).
void read_places(GateSession::State& s, uint64_t id) {
    GateSession::State* const was = t_session;
    t_session = nullptr;
    s.places = guarded_places();
    t_session = was;
    auto machine = std::make_shared<MachinePlaces>(machine_of(s.places));
    machine->session = id;
    s.places.machine = std::move(machine);
    s.folders.clear();
}

}  // namespace

GateSession::GateSession() {
    if (t_session) return;
    own_.reset(new State);
    read_places(*own_, g_sessions.fetch_add(1, std::memory_order_relaxed) + 1);
    t_session = own_.get();
}

GateSession::~GateSession() {
    if (own_) t_session = nullptr;
}

GateSession::State* gate_session() { return t_session; }

const GuardedPlaces& live_places(const GuardedPlaces& given, bool look) {
    GateSession::State* s = t_session;
    if (!s || machine_of(given).session != machine_of(s->places).session) return given;
    if (look) {
        ++s->judgement;
        if (s->watch.changed()) read_places(*s, machine_of(s->places).session);
    }
    return s->places;
}

const GuardedPlaces& session_places(GateSession::State& s) { return s.places; }

uint64_t session_judgement(const GateSession::State& s) { return s.judgement; }

KnownFolder* session_folder(GateSession::State& s, const FolderKey& key) {
    auto it = s.folders.find(key);
    return it == s.folders.end() ? nullptr : &it->second;
}

void remember_folder(GateSession::State& s, const FolderKey& key, KnownFolder known) {
    if (s.folders.size() >= SESSION_FOLDERS) s.folders.clear();
    s.folders[key] = std::move(known);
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

std::vector<std::pair<const std::string*, MountUse::Role>> overlay_layers(const MountView& m,
                                                                          bool relative) {
    using Role = MountUse::Role;
    std::vector<std::pair<const std::string*, Role>> layers;
    if (m.type != "overlay") return layers;
    auto add = [&](const std::string& layer, Role role) {
        if (!layer.empty()) layers.emplace_back(&layer, role);
    };
    add(relative ? m.rel_upper : m.upper, Role::Upper);
    add(relative ? m.rel_work : m.work, Role::Work);
    for (const std::string& lower : relative ? m.rel_lowers : m.lowers) add(lower, Role::Lower);
    return layers;
}

std::vector<std::string> working_folders_below(const std::string& top,
                                               const std::vector<WalkedFolder>& folders,
                                               const MountView& m) {
    constexpr pathstyle::Style POSIX = pathstyle::Style::Posix;
    std::vector<std::string> out;
    for (const auto& [layer, role] : overlay_layers(m, true)) {
        // A ".." above the working folder leads to a folder the names do not tell.
        size_t depth = 0;
        bool above = false;
        for (std::string_view name : pathstyle::split(POSIX, *layer)) {
            if (name == "..") {
                above = above || depth == 0;
                depth = depth ? depth - 1 : 0;
            } else if (name != ".") {
                ++depth;
            }
        }
        const std::vector<std::string_view> names = pathstyle::folded(POSIX, *layer);
        if (above || names.empty()) continue;
        for (const WalkedFolder& folder : folders) {
            if (pathstyle::last_component(POSIX, folder.path) != names.back()) continue;
            const std::vector<std::string_view> has = pathstyle::split(POSIX, folder.path);
            if (has.size() < names.size() ||
                !std::equal(names.rbegin(), names.rend(), has.rbegin()))
                continue;
            std::string from = "/";
            for (size_t i = 0; i + names.size() < has.size(); ++i)
                from = pathstyle::join(POSIX, from, has[i]);
            if (pathstyle::within(from, top, POSIX) &&
                std::find(out.begin(), out.end(), from) == out.end())
                out.push_back(std::move(from));
        }
    }
    return out;
}

LiveOverlays live_overlays() {
    LiveOverlays live;
    live.spaces.emplace_back().table = read_mount_table();
    for (NamespaceMounts& other : other_namespace_mounts()) live.spaces.push_back(std::move(other));
    for (NamespaceMounts& space : live.spaces) {
        std::vector<MountView>& t = space.table;
        t.erase(std::remove_if(t.begin(), t.end(),
                               [](const MountView& m) { return m.type != "overlay"; }),
                t.end());
    }
    return live;
}

}  // namespace qmk::platform
