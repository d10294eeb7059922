// What deleting a cleanup group really frees once hard links are counted.
//
// A file with several links frees its bytes only when every link to it is
// deleted, and it counts once however many of its links a group holds.
// `honest_budget` expands each group to its files, asks the file system for
// each file's identity and link count (in parallel on the shared pool), and
// counts a linked file as freed only when the group holds all of its links.
// Large groups are sampled: the largest tenth of the budget exactly, the rest
// of the budget spread evenly over the remaining files, scaled up and marked
// as estimated.
//
// A file's identity is the pair (device, file number): the file number alone
// repeats across file systems, and two files that only share it are not links
// of one another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/tree.hpp"

namespace qmk::links {

/// Files asked about per group by the command; 0 reads every file.
inline constexpr uint64_t SAMPLE_BUDGET = 20000;

struct Progress {
    std::atomic<uint64_t> done{0};     ///< link queries made (failed ones included)
    std::atomic<uint64_t> planned{0};  ///< queries planned over all groups
    std::atomic<bool> stop{false};     ///< files not yet asked about stay unread
};

struct HonestGroup {
    uint64_t total = 0;
    uint64_t freed = 0;
    uint64_t shared = 0;
    uint64_t files = 0;
    uint64_t linked_files = 0;
    uint64_t linked_bytes = 0;
    uint64_t unknown_files = 0;
    uint64_t checked_files = 0;
    bool partial = false;
    bool estimated = false;
};

/// The answer of one link query.
struct LinkQuery {
    enum class State : uint8_t { Unread, Failed, Ok };
    State state = State::Unread;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t links = 0;  ///< at least 1 when `Ok`

    static LinkQuery failed() { return {State::Failed, 0, 0, 0}; }
    static LinkQuery ok(uint64_t dev, uint64_t ino, uint32_t links) {
        return {State::Ok, dev, ino, links == 0 ? 1u : links};
    }
};

/// A link query by the path that opens the file on this machine.
using StatFn = std::function<LinkQuery(const std::string& path)>;

/// The file system's answer for `path` (a final link is not followed).
LinkQuery stat_by_name(const std::string& path);

/// One `HonestGroup` per entry of `items` (node ids of one group each), in
/// order. `budget` is the most files asked about per group (0: all).
/// `native_root` replaces the root text in the paths handed to the file
/// system (the local folder a Windows-style root is mapped to).
std::vector<HonestGroup> honest_budget(const Tree& tree,
                                       std::span<const std::vector<uint32_t>> items,
                                       Progress& progress, uint64_t budget,
                                       std::string_view native_root = {});

/// As `honest_budget`, with the link query given.
std::vector<HonestGroup> honest_budget_with(const Tree& tree,
                                            std::span<const std::vector<uint32_t>> items,
                                            Progress& progress, uint64_t budget, const StatFn& stat,
                                            std::string_view native_root = {});

/// The node's NT path as the Windows interface takes it: "\??\" + the root
/// text ("\??\UNC\" + the text after "\\" for a share), then the names.
std::u16string nt_path(const Tree& tree, uint32_t node);

}  // namespace qmk::links
