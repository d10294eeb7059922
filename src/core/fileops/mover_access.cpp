// Whom the moved top folder lets in (mover_access.hpp). Every class of users is judged: each
// user named on the two ways, and any other user, times each set of the groups named. What a
// class had is what the old way and the source gave it; the most the moved folder may give it
// is that where the new way lets it in, and no more than a plain copy where it does not. The
// folder's entries start as one for every user and group named, each given what every class
// it would serve may have (an entry serves the members of its group however many more groups
// they are in); entries are then dropped one by one while that loses nobody anything more, so
// that a folder needing no ACL gets none. Its rights are then judged as the kernel would judge
// them, class by class, against what each may have: a fault here shuts everybody but the owner
// out rather than let anybody in.
#include "core/fileops/mover_access.hpp"

#include <algorithm>
#include <bit>

namespace qmk::mover {
namespace {

using platform::FolderRights;
using platform::NamedRights;

// Classes are judged for every set of the groups named, 2^n of them, for each user named:
// past these counts the moved folder lets in nobody but its owner.
constexpr size_t MOST_GROUPS = 10;
constexpr size_t MOST_USERS = 16;
constexpr uint32_t ANY_OTHER_USER = 0xffffffff;  // (uid_t)-1 is no user's number
constexpr uint8_t ALL_RIGHTS = 7;
constexpr uint32_t GROUP_AND_OTHER_BITS = 077;
constexpr size_t FEW_GROUP_SETS = 3;

// The users and groups named on the two ways, and the classes of users they make: class `c`
// is user `c >> groups.size()` (each named user, then any other) in the groups of the set
// `c & (sets() - 1)` (bit i: groups[i]).
struct Classes {
    std::vector<uint32_t> users;
    std::vector<uint32_t> groups;

    size_t sets() const { return size_t{1} << groups.size(); }
    size_t count() const { return (users.size() + 1) * sets(); }
    size_t any_user() const { return users.size(); }
    size_t of(size_t user, uint32_t set) const { return user << groups.size() | set; }
    size_t user_index(size_t c) const { return c >> groups.size(); }
    uint32_t set_of(size_t c) const { return static_cast<uint32_t>(c & (sets() - 1)); }
    uint32_t uid_of(size_t c) const {
        const size_t u = user_index(c);
        return u < users.size() ? users[u] : ANY_OTHER_USER;
    }
    uint32_t bit_of(uint32_t gid) const {
        const auto at = std::find(groups.begin(), groups.end(), gid);
        return at == groups.end() ? 0 : uint32_t{1} << (at - groups.begin());
    }
};

// What the class `c` may do with the folder `f`, in the kernel's order: its owner; a named
// user of its ACL; the owning group and named groups it is a member of (the rights of any one
// of them); others. An ACL's mask caps all but the owner and others.
uint8_t rights_for(const FolderRights& f, const Classes& cls, size_t c) {
    const uint32_t uid = cls.uid_of(c);
    const uint32_t set = cls.set_of(c);
    if (uid == f.uid) return (f.mode >> 6) & ALL_RIGHTS;
    const uint8_t mask = f.acl ? (f.mode >> 3) & ALL_RIGHTS : ALL_RIGHTS;
    if (f.acl)
        for (const NamedRights& n : f.named)
            if (!n.group && n.id == uid) return n.rights & mask;
    bool matched = (set & cls.bit_of(f.gid)) != 0;
    uint8_t rights = matched ? f.owning_group & mask : 0;
    if (f.acl)
        for (const NamedRights& n : f.named)
            if (n.group && (set & cls.bit_of(n.id))) {
                matched = true;
                rights |= n.rights & mask;
            }
    return matched ? rights : f.mode & ALL_RIGHTS;
}

// The first folder of `way` that does not let the class `c` in; none when every one does.
const FolderRights* shut_by(const std::vector<FolderRights>& way, const Classes& cls, size_t c) {
    for (const FolderRights& f : way)
        if (!(rights_for(f, cls, c) & platform::MAY_ENTER)) return &f;
    return nullptr;
}

Classes classes_of(const AccessWays& w) {
    Classes cls;
    auto add = [&cls](const FolderRights& f) {
        cls.users.push_back(f.uid);
        cls.groups.push_back(f.gid);
        for (const NamedRights& n : f.named) (n.group ? cls.groups : cls.users).push_back(n.id);
    };
    for (const auto* way : {&w.above_source, &w.above_target})
        for (const FolderRights& f : *way) add(f);
    add(w.source);
    add(w.copy);
    // Root passes everywhere, and the moved folder's owner may change its rights anyway.
    std::erase_if(cls.users, [&w](uint32_t u) { return u == 0 || u == w.copy.uid; });
    for (auto* ids : {&cls.users, &cls.groups}) {
        std::sort(ids->begin(), ids->end());
        ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
    return cls;
}

// Each class's rights: what it had with the source (none where the old way shut it out),
// what a plain copy gives it, whether the new way lets it in, and the most the moved folder
// may give it.
struct Judged {
    Classes cls;
    std::vector<uint8_t> had;
    std::vector<uint8_t> copied;
    std::vector<uint8_t> reach;
    std::vector<uint8_t> allowed;
};

Judged judge(const AccessWays& w, Classes cls) {
    Judged j{std::move(cls), {}, {}, {}, {}};
    const size_t n = j.cls.count();
    j.had.resize(n);
    j.copied.resize(n);
    j.reach.resize(n);
    j.allowed.resize(n);
    for (size_t c = 0; c < n; ++c) {
        j.copied[c] = rights_for(w.copy, j.cls, c);
        if (!shut_by(w.above_source, j.cls, c))
            j.had[c] = rights_for(w.source, j.cls, c) & j.copied[c];
        j.reach[c] = !shut_by(w.above_target, j.cls, c);
        j.allowed[c] = j.reach[c] ? j.had[c] : j.copied[c];
    }
    return j;
}

// Which users (by index) and groups (by bit) have entries in the moved folder's rights; the
// copy's own group always has one, its owning group's.
struct Entries {
    uint32_t users = 0;
    uint32_t groups = 0;
};

// Rights built from entries, and what each class loses with them.
struct Candidate {
    Entries entries;
    FolderRights rights;
    std::vector<uint8_t> after;  // rights each class has with the moved folder, on the new way
    std::vector<uint8_t> lost;
};

// The rights of `copy` with `e`'s entries, each giving what every class it serves may have.
FolderRights rights_with(const Judged& j, const FolderRights& copy, Entries e) {
    const Classes& cls = j.cls;
    std::vector<uint8_t> user_rights(cls.users.size(), ALL_RIGHTS);
    std::vector<uint8_t> group_rights(cls.groups.size(), ALL_RIGHTS);
    uint8_t other = ALL_RIGHTS;
    for (size_t c = 0; c < cls.count(); ++c) {
        const size_t u = cls.user_index(c);
        if (u < cls.users.size() && (e.users >> u & 1)) {
            user_rights[u] &= j.allowed[c];
            continue;
        }
        const uint32_t hit = cls.set_of(c) & e.groups;
        if (!hit) other &= j.allowed[c];
        for (uint32_t rest = hit; rest; rest &= rest - 1)
            group_rights[static_cast<size_t>(std::countr_zero(rest))] &= j.allowed[c];
    }
    FolderRights r = copy;
    r.named.clear();
    const uint32_t own = cls.bit_of(copy.gid);
    r.owning_group = group_rights[static_cast<size_t>(std::countr_zero(own))];
    r.acl = e.users != 0 || e.groups != own;
    uint8_t mask = r.owning_group;
    for (size_t u = 0; u < cls.users.size(); ++u)
        if (e.users >> u & 1) {
            r.named.push_back({false, cls.users[u], user_rights[u]});
            mask |= user_rights[u];
        }
    for (size_t g = 0; g < cls.groups.size(); ++g)
        if ((e.groups & ~own) >> g & 1) {
            r.named.push_back({true, cls.groups[g], group_rights[g]});
            mask |= group_rights[g];
        }
    r.mode = (copy.mode & ~GROUP_AND_OTHER_BITS) | uint32_t{mask} << 3 | other;
    return r;
}

Candidate candidate(const Judged& j, FolderRights rights, Entries e = {}) {
    Candidate k{e, std::move(rights), {}, {}};
    const size_t n = j.cls.count();
    k.after.resize(n);
    k.lost.resize(n);
    for (size_t c = 0; c < n; ++c) {
        k.after[c] = j.reach[c] ? rights_for(k.rights, j.cls, c) : 0;
        k.lost[c] = j.had[c] & ~k.after[c];
    }
    return k;
}

// Whether the rights of `k` give no class more than it may have.
bool gives_no_more(const Judged& j, const Candidate& k) {
    for (size_t c = 0; c < j.cls.count(); ++c)
        if (rights_for(k.rights, j.cls, c) & ~j.allowed[c]) return false;
    return true;
}

bool loses_no_more(const Candidate& k, const Candidate& than) {
    for (size_t c = 0; c < k.lost.size(); ++c)
        if (k.lost[c] & ~than.lost[c]) return false;
    return true;
}

// Entries for every user and group named, then dropped one at a time while nobody loses more;
// with `acls` false, only the owning group's (the bits alone).
Candidate best_rights(const Judged& j, const FolderRights& copy, bool acls) {
    const Classes& cls = j.cls;
    const uint32_t own = cls.bit_of(copy.gid);
    auto with = [&](Entries e) { return candidate(j, rights_with(j, copy, e), e); };
    if (!acls) return with({0, own});
    Candidate best = with({static_cast<uint32_t>((uint64_t{1} << cls.users.size()) - 1),
                           static_cast<uint32_t>(cls.sets() - 1)});
    for (bool dropped = true; dropped;) {
        dropped = false;
        auto try_without = [&](Entries e) {
            Candidate k = with(e);
            if (!loses_no_more(k, best)) return;
            best = std::move(k);
            dropped = true;
        };
        for (size_t u = 0; u < cls.users.size(); ++u)
            if (best.entries.users >> u & 1)
                try_without({best.entries.users & ~(uint32_t{1} << u), best.entries.groups});
        for (size_t g = 0; g < cls.groups.size(); ++g) {
            const uint32_t bit = uint32_t{1} << g;
            if (bit != own && (best.entries.groups & bit))
                try_without({best.entries.users, best.entries.groups & ~bit});
        }
    }
    return best;
}

// The rights that let in nobody but the owner.
FolderRights owner_only(const FolderRights& copy) {
    FolderRights r = copy;
    r.acl = false;
    r.named.clear();
    r.owning_group = 0;
    r.mode &= ~GROUP_AND_OTHER_BITS;
    return r;
}

Whom whom_of(const Classes& cls, size_t c) {
    Whom w;
    if (cls.user_index(c) < cls.users.size()) {
        w.user = cls.uid_of(c);
        return w;
    }
    for (size_t g = 0; g < cls.groups.size(); ++g)
        if (cls.set_of(c) >> g & 1) w.groups.push_back(cls.groups[g]);
    return w;
}

// The classes worth naming: the members of each group alone and each named user (in no group
// named) where they differ from others in anything, then others.
std::vector<size_t> single_classes(const Judged& j, const Candidate& k) {
    const Classes& cls = j.cls;
    const size_t others = cls.of(cls.any_user(), 0);
    auto same = [&](size_t a, size_t b) {
        return j.had[a] == j.had[b] && j.copied[a] == j.copied[b] && k.after[a] == k.after[b];
    };
    std::vector<size_t> out;
    for (size_t g = 0; g < cls.groups.size(); ++g) {
        const size_t c = cls.of(cls.any_user(), uint32_t{1} << g);
        if (!same(c, others)) out.push_back(c);
    }
    for (size_t u = 0; u < cls.users.size(); ++u)
        if (!same(cls.of(u, 0), others)) out.push_back(cls.of(u, 0));
    out.push_back(others);
    return out;
}

// The members of a set of two or more groups who lose more than its groups' members alone
// and others do: the smallest such sets, the first few.
void add_group_sets_lost(const Judged& j, const Candidate& k, std::vector<size_t>& out) {
    const Classes& cls = j.cls;
    const size_t any = cls.any_user();
    std::vector<uint32_t> named;
    for (int size = 2; size <= static_cast<int>(cls.groups.size()); ++size)
        for (uint32_t set = 0; set < cls.sets() && named.size() < FEW_GROUP_SETS; ++set) {
            if (std::popcount(set) != size) continue;
            if (std::any_of(named.begin(), named.end(),
                            [set](uint32_t smaller) { return (smaller & ~set) == 0; }))
                continue;
            uint8_t alone = k.lost[cls.of(any, 0)];
            for (uint32_t rest = set; rest; rest &= rest - 1)
                alone |= k.lost[cls.of(any, uint32_t{1} << std::countr_zero(rest))];
            if (!(k.lost[cls.of(any, set)] & ~alone)) continue;
            named.push_back(set);
            out.push_back(cls.of(any, set));
        }
}

// A named user who loses more, in some set of groups, than others in that set: named by that
// set's class.
void add_users_lost(const Judged& j, const Candidate& k, std::vector<size_t>& out) {
    const Classes& cls = j.cls;
    for (size_t u = 0; u < cls.users.size(); ++u)
        for (uint32_t set = 0; set < cls.sets(); ++set) {
            const size_t c = cls.of(u, set);
            if (!(k.lost[c] & ~k.lost[cls.of(cls.any_user(), set)])) continue;
            out.push_back(c);
            break;
        }
}

// Whom the rights of `k` keep out as the old place did, keep in by an ACL entry the copy
// has not, and cut.
void tell_changes(const Judged& j, const Candidate& k, const AccessWays& w, TopFolderRights& out) {
    const Classes& cls = j.cls;
    const std::vector<size_t> singles = single_classes(j, k);
    for (size_t c : singles)
        if (j.reach[c] && j.had[c] == 0 && j.copied[c] != 0 && k.after[c] == 0)
            out.kept_out.push_back(whom_of(cls, c));
    for (const NamedRights& n : k.rights.named) {
        const bool had =
            std::any_of(w.copy.named.begin(), w.copy.named.end(),
                        [&n](const NamedRights& m) { return m.group == n.group && m.id == n.id; });
        if (had || n.rights == 0) continue;
        Whom who;
        if (n.group) {
            who.groups = {n.id};
        } else {
            who.user = n.id;
        }
        out.kept_by_acl.push_back(std::move(who));
    }
    std::vector<size_t> losing;
    for (size_t c : singles)
        if (k.lost[c] && cls.user_index(c) == cls.any_user()) losing.push_back(c);
    add_group_sets_lost(j, k, losing);
    add_users_lost(j, k, losing);
    for (size_t c : losing) {
        AccessLost l{whom_of(cls, c), j.had[c], k.after[c], std::nullopt};
        if (const FolderRights* f = shut_by(w.above_target, cls, c)) l.shut_at = f->path;
        out.lost.push_back(std::move(l));
    }
}

}  // namespace

FolderRights as_copied(const FolderRights& source, const FolderRights& made) {
    FolderRights c = made;
    const uint32_t kept = made.gid == source.gid ? GROUP_AND_OTHER_BITS : 07;
    c.mode = (made.mode & ~GROUP_AND_OTHER_BITS) | (source.mode & kept);
    if (!c.acl) c.owning_group = (c.mode >> 3) & ALL_RIGHTS;
    return c;
}

TopFolderRights top_folder_rights(const AccessWays& ways, bool acls) {
    TopFolderRights out;
    out.acls = acls;
    Classes cls = classes_of(ways);
    if (cls.groups.size() > MOST_GROUPS || cls.users.size() > MOST_USERS) {
        out.rights = owner_only(ways.copy);
        out.judged = false;
        return out;
    }
    const Judged j = judge(ways, std::move(cls));
    Candidate k = candidate(j, ways.copy);
    if (!gives_no_more(j, k)) k = best_rights(j, ways.copy, acls);
    if (!gives_no_more(j, k)) k = candidate(j, owner_only(ways.copy));
    tell_changes(j, k, ways, out);
    out.rights = std::move(k.rights);
    return out;
}

}  // namespace qmk::mover
