// Building a tree: the rules every builder shares. The folder walk and the Master File Table
// reader both turn one listed entry into a node (`classify`), mark the subfolders that hold
// generated output (`is_generated_folder`), and sum the folder totals once the nodes stand
// (`sum_totals`); the saved-index reader takes its nodes as stored and checks them with
// `Tree::check`.
//
// Classification: the hidden, system and reparse bits come from the entry; a file's type is
// its extension's (registered on first sight); inside a generated folder every file is
// temporary, and elsewhere a system file of no known type counts as a system file. Totals
// saturate at the largest value of their field rather than wrap, as the tree's edits do:
// three sparse files of 2^63 - 1 bytes each give their folder 2^64 - 1, never less than one
// of them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/filetypes.hpp"
#include "core/tree/tree.hpp"

namespace qmk::treebuild {

/// What a listing or a FILE record says of one entry.
struct Entry {
    bool dir = false;
    bool reparse = false;  // a link, junction or mount point: counted, never entered
    bool hidden = false;
    bool system = false;
    uint64_t size = 0;   // files only
    uint64_t alloc = 0;  // files only
    uint32_t mtime = 0;
};

/// The node of an entry named `name` (WTF-8), in a folder that is generated output when
/// `generated`: flag bits, type, sizes and time. Links and name are the caller's.
Node classify(std::string_view name, const Entry& e, bool generated);

/// `classify` without the file type: a file's `typ` stays 0 until the caller sets `file_typ`.
/// For builders that look the types up later, so that they register in node order.
Node classify_untyped(const Entry& e, bool generated);

/// The `typ` of a file of type `t` (id 0 and category 0 when it has none).
uint16_t file_typ(ExtType t, bool generated, bool system);

/// Marker names that must all stand beside a folder of this lower-case name for it to count
/// as generated output; empty when the name has none.
std::span<const std::string_view> generated_markers(std::string_view lower_name);

/// The lower-case names of the entries beside a folder, asked only when a rule needs them.
using SiblingNames = std::function<const std::vector<std::string>&()>;

/// True when every marker of `lower_name` stands among the siblings (false for a name
/// without markers).
bool has_markers_beside(std::string_view lower_name, const SiblingNames& siblings);

/// True when a folder of this lower-case name holds generated output: a tool cache or
/// dependency folder, or a project output folder whose markers stand beside it.
bool is_generated_folder(std::string_view lower_name, const SiblingNames& siblings);

/// Sums every folder's subtree into its totals (size, allocation, files, folders, newest
/// time), saturating. The folders' own totals must start at zero, and every child id must be
/// above its parent's, as in a tree just built: one pass from the highest id down is exact.
void sum_totals(Tree& t);

/// Adds child `c`'s totals into its folder `p` (size, allocation, files, folders, newest
/// time), saturating: the one step of `sum_totals`, for builders that sum in another order.
void add_child_totals(Node& p, const Node& c);

}  // namespace qmk::treebuild
