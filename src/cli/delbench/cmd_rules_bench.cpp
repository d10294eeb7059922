// The command "rules-bench": times a full evaluation of the built-in cleanup
// rules over one scanned folder with three ways of skipping protected nodes:
// the user's marks alone, the marks plus a security-software test of every
// node's built path, and the marks plus the security-software folders of the
// tree resolved to node ids once. Each way runs three times and prints one line.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>

#include "cli/console.hpp"
#include "cli/delbench/delbench.hpp"
#include "cli/shortage.hpp"
#include "cli/textfmt.hpp"
#include "core/cleanup/rules.hpp"
#include "core/fileops/ops.hpp"
#include "core/walk/scan.hpp"
#include "platform/clock.hpp"

namespace qmk::delbench {
namespace {

/// Node id -> mark kind; kind 1 protects the node.
using Marks = std::unordered_map<uint32_t, uint8_t>;

bool protected_marks_only(const Marks& marks, uint32_t id) {
    if (marks.empty()) return false;
    auto it = marks.find(id);
    return it != marks.end() && it->second == 1;
}

bool protected_path_per_node(const Tree& tree, const Marks& marks, uint32_t id) {
    return protected_marks_only(marks, id) || ops::is_antivirus_path(tree.path(id));
}

bool protected_ids_once(const ops::Protected& prot, const Marks& marks, uint32_t id) {
    return prot.whole || protected_marks_only(marks, id) ||
           std::find(prot.ids.begin(), prot.ids.end(), id) != prot.ids.end();
}

/// Three timed evaluations with one skip predicate, printed as one line.
void time_rules(const Tree& tree, uint64_t now, std::string_view label,
                const std::function<bool(uint32_t)>& skip) {
    const auto& rules = rules::builtin();
    std::string times;
    size_t groups = 0;
    for (int run = 0; run < 3; ++run) {
        const uint64_t t0 = platform::monotonic_ns();
        groups = rules::evaluate_with_skip(tree, 0, rules, now, skip).size();
        const double ms = std::round(platform::elapsed_ms(t0));
        times += (run ? ", " : "") + cli::fmt::fixed(ms, 1);
    }
    console::out(std::string(label) + ": " + std::to_string(groups) + " groups, ms [" + times +
                 "]\n");
}

}  // namespace

void cmd_rules_bench(cli::Args args) {
    if (args.empty()) cli::usage();
    auto scanned = scan::scan(args[0]);
    if (!scanned) {
        cli::end_if_short(scanned.error());
        console::err("rules-bench: " + scanned.error().message + "\n");
        cli::end_process(cli::exit::FAILED);
    }
    auto guard = scanned->state->tree.lock();
    const Tree& tree = *guard;
    const uint64_t now =
        static_cast<uint64_t>(std::max<int64_t>(platform::unix_time_ns(), 0)) / 1000000000u;
    const Marks marks;

    time_rules(tree, now, "acc9ed8 (marks only)",
               [&](uint32_t id) { return protected_marks_only(marks, id); });
    time_rules(tree, now, "first Q1 (path per node)",
               [&](uint32_t id) { return protected_path_per_node(tree, marks, id); });
    const ops::Protected prot = ops::antivirus_ids(tree);
    time_rules(tree, now, "fixed (ids resolved once)",
               [&](uint32_t id) { return protected_ids_once(prot, marks, id); });
}

}  // namespace qmk::delbench
