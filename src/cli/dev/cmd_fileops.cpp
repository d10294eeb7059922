// The file-operation maintenance commands: `move-bench` (a folder moved to drive B: with the
// folder mover, timed) and `clean-test-data` (what tests left in the user's real data folder).
//
// `move-bench` writes its fixture below the temporary folder and moves it to the fixed folder
// "B:\build\rs-quaymark-fixtures", which the drive table maps to a folder of this machine. A
// drive B: that is not mounted where the drive table says (or not in it at all) would have
// the move measure, and fill, whatever disk holds that folder; such a drive, a fixture that
// does not fit the temporary folder or drive B:, and one that would lie in a place no removal
// may touch, are refused before anything is made. The fixture is written a piece at a time,
// so its size never asks for memory. Whatever it made it removes again (the copies, and the
// folders it made on the way to them), through the one removal primitive, ignoring failures,
// and says "cleaned" when nothing is left, else what is left behind.
// A run that measured nothing ends with exit code 1 and says why: the move failed, the copy
// is not at the target afterwards, or something it made is left behind. Memory that runs out
// while the fixture is made or moved is said in the one line every command says then (the
// mover has put back what it wrote by then), after which the run still removes what it made.
// A move that ran out of memory only once it stood (its old copy not all removed) is reported
// first, its note saying where the old copy was kept: the run measured no whole move, and ends
// with that line and exit code 1 all the same.
// `clean-test-data` always works on the user's real data folder: the data-folder override does not
// change it.
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/benchdirs.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/shortage.hpp"
#include "cli/textfmt.hpp"
#include "core/common/datadir.hpp"
#include "core/fileops/mover.hpp"
#include "core/fileops/ops.hpp"
#include "core/fileops/testdata.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/movefs.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"

namespace qmk::cli {
namespace {

constexpr std::string_view TARGET_BASE = "B:\\build\\rs-quaymark-fixtures";

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The largest fixture: its size in bytes fits in 64 bits with room to spare.
constexpr uint64_t MAX_MB = 1ull << 40;
// Memory set aside for removing what a run made once memory ran out.
constexpr size_t CLEANUP_SPARE = 2 << 20;
// What the mover keeps free on the target beyond the copy, and a little more for its folders.
constexpr uint64_t MOVE_SPARE = (64ull << 20) + (1ull << 20);

// Whether `files` files of `size` bytes (and a few folders) fit, with `spare` bytes left, on
// the file system of `path` or of its nearest existing parent. A file system that tells
// nothing (ramfs keeps no count of its room) is given the benefit of the doubt.
bool fits(std::string path, uint64_t files, uint64_t size, uint64_t spare) {
    std::optional<platform::SpaceFacts> room;
    for (;;) {
        if (platform::node_facts(path)) {
            room = platform::space_facts(path);
            break;
        }
        std::optional<std::string> up = pathstyle::parent(path);
        if (!up || up->empty()) break;
        path = std::move(*up);
    }
    if (!room || room->unsized) return true;
    const uint64_t block = room->block_size ? room->block_size : 4096;
    const uint64_t need = files * ((size + block - 1) / block * block) + 4 * block + spare;
    return room->available_bytes >= need;
}

// Removes what a run may have made at `path` (a link is removed itself, never followed).
void remove_quietly(const std::string& path) {
    auto facts = platform::node_facts(path);
    if (!facts) return;
    if (facts->kind == platform::NodeKind::Folder) {
        (void)platform::remove_tree(path);
    } else {
        (void)platform::remove_entry(path);
    }
}

// Why a move that reported success did not leave what a move leaves: the copy as a folder at
// the target, and a link to it at the source path; nothing when it did.
std::optional<std::string> copy_missing(const std::string& source, const std::string& target) {
    auto there = platform::node_facts(target);
    if (!there) return there.error().message;
    if (there->kind != platform::NodeKind::Folder) return std::string("not a folder");
    auto here = platform::node_facts(source);
    if (!here || here->kind != platform::NodeKind::Link)
        return "no link at " + display_text(source);
    return std::nullopt;
}

// Says how the move of the fixture of `mb` MB from `source` to `target` (`target_native`)
// went, `total_ms` in all; whether it measured a move that left what a move leaves.
bool report_move(const Result<mover::MoveResult>& moved, uint64_t mb, double total_ms,
                 const std::string& source, const std::string& target,
                 const std::string& target_native) {
    if (!moved) {
        console::out("move failed: " + moved.error().message + "\n");
        return false;
    }
    console::out("move " + std::to_string(mb) + " MB (" + std::to_string(moved->files) +
                 " files): copy " + fixed(moved->copy_ms, 0) +
                 " ms, content check (BLAKE3 of both copies) " + fixed(moved->verify_ms, 0) +
                 " ms, total " + fixed(total_ms, 0) + " ms\n");
    if (!moved->note.empty()) console::out("  " + moved->note + "\n");
    if (auto missing = copy_missing(source, target_native)) {
        console::out("move failed: the copy is not at " + target + ": " + *missing + "\n");
        return false;
    }
    return true;
}

// Says what a run left behind once it removed what it made: nothing ("cleaned"), or the paths.
void report_left(const std::vector<std::string>& left) {
    if (left.empty()) {
        console::out("cleaned: fixture exists=false, copy on B: exists=false\n");
        return;
    }
    std::string paths;
    for (const std::string& path : left) paths += (paths.empty() ? "" : ", ") + display_text(path);
    console::out("left behind: " + paths + "\n");
}

// Writes the fixture: `files` files of `size` bytes in the folder "data" of `source`, a piece
// at a time so that any size takes little memory. What failed, or nothing.
std::optional<std::string> make_fixture(const std::string& source, uint64_t files, uint64_t size) {
    const pathstyle::Style style = pathstyle::of_root(source);
    const std::string data = pathstyle::join(style, source, "data");
    Status made = platform::create_dirs(data);
    if (!made) return display_text(data) + ": " + made.error().message;
    for (uint64_t i = 0; i < files; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "part-%02llu.bin", static_cast<unsigned long long>(i));
        const std::string path = pathstyle::join(style, data, file);
        Status w =
            platform::write_new_file_in_pieces(path, size, [i](uint64_t at, std::span<char> piece) {
                for (size_t j = 0; j < piece.size(); ++j)
                    piece[j] = static_cast<char>(((at + j) * 31 + i * 7) % 251);
            });
        if (!w) return display_text(path) + ": " + w.error().message;
    }
    return std::nullopt;
}

}  // namespace

void cmd_move_bench(Args args) {
    uint64_t mb = 60;
    if (!args.empty()) {
        if (auto v = parse_unsigned(args[0])) mb = *v;
    }
    const std::string name = "move-bench-" + std::to_string(mb);
    const std::string temp = platform::temp_dir();
    const pathstyle::Style style = pathstyle::of_root(temp);
    const std::string source =
        pathstyle::join(style, pathstyle::join(style, temp, "rs-quaymark-fixtures"), name);
    const std::string target = std::string(TARGET_BASE) + "\\" + name;
    // A fixture in a place the removal refuses (a guarded folder, or a path to one) could
    // never be removed again: judged before anything is made there.
    if (auto refused = ops::making_refusal_text(source)) {
        console::err("failed: " + display_text(source) + ": " + *refused + "\n");
        end_process(exit::FAILED);
    }
    // Nor is anything made, or removed as an earlier run's, on a drive B: with nothing mounted
    // where the drive table says.
    auto mounted = on_mounted_drive_b(target);
    if (!mounted) {
        console::err("failed: " + mounted.error().message + "\n");
        end_process(exit::FAILED);
    }
    const std::string& target_native = *mounted;
    // The names the mover works under beside the source and the target are this run's too.
    const std::string moving = mover::with_suffix(source, mover::MOVING);
    const std::string partial = mover::with_suffix(target_native, mover::PARTIAL);
    auto remove_copies = [&] {
        remove_quietly(source);
        remove_quietly(moving);
        remove_quietly(target_native);
    };
    remove_copies();  // what an earlier run left
    // The folders on the way to both copies that this run makes (the mover makes the target's).
    const MadeFolders made_here(source), made_there(target_native);
    // What is left of the run once it removed everything it made: the names of both copies
    // (their temporary names too) that are still there, and the folders made on the way.
    auto clean_up = [&] {
        remove_copies();
        std::vector<std::string> left;
        for (const std::string* path : {&source, &moving, &target_native, &partial})
            if (platform::node_facts(*path)) left.push_back(*path);
        for (const MadeFolders* made : {&made_there, &made_here})
            for (std::string& folder : made->remove_empty()) left.push_back(std::move(folder));
        return left;
    };

    const uint64_t files = mb >= 512 ? 16 : 12;
    const uint64_t size = mb <= MAX_MB ? mb * 1048576 / files : 0;
    // A fixture that cannot fit where it is written, or where it is moved to, is refused
    // before anything is made.
    std::string no_room;
    if (mb > MAX_MB || !fits(temp, files, size, 0)) {
        no_room = display_text(temp);
    } else if (auto base = platform::native_of(TARGET_BASE);
               base && !fits(*base, files, size, MOVE_SPARE)) {
        no_room = std::string(TARGET_BASE);
    }
    if (!no_room.empty()) {
        console::err("failed: " + no_room + ": no room for " + std::to_string(mb) + " MB\n");
        end_process(exit::FAILED);
    }

    // Memory that runs out while the fixture is made or moved ends the run with the one line
    // every command says then, once what the run made is removed: with the memory set aside
    // here, for the removal reads the mount table.
    auto spare = std::make_unique<char[]>(CLEANUP_SPARE);
    auto short_of_memory = [&] {
        spare.reset();
        say_shortage(Shortage::Memory);
        report_left(clean_up());
        end_process(exit::FAILED);
    };
    std::optional<std::string> unmade;
    try {
        unmade = make_fixture(source, files, size);
    } catch (const std::bad_alloc&) {
        short_of_memory();
    }
    if (unmade) {
        console::err("failed: " + *unmade + "\n");
        (void)clean_up();
        end_process(exit::FAILED);
    }
    // The target's missing folders are the mover's to make, once it found the target may
    // take a moved folder (never in a system or program folder).

    mover::Progress progress;
    const uint64_t start = platform::monotonic_ns();
    // As the desktop application moves: with a per-file hook, here one that lets every file go.
    // The mover puts back what it wrote when memory runs out, and says so as a failure.
    auto moved =
        mover::move_out(source, target, progress, [](uint64_t) { return mover::Hook::Go; });
    const double total_ms = platform::elapsed_ms(start);
    if (!moved && mover::ran_out_of_memory(moved.error())) short_of_memory();
    const bool measured = report_move(moved, mb, total_ms, source, target, target_native);
    if (moved && moved->memory_ran_out) short_of_memory();
    const std::vector<std::string> left = clean_up();
    report_left(left);
    if (!measured || !left.empty()) end_process(exit::FAILED);
}

void cmd_clean_test_data(Args args) {
    const bool apply = has_flag(args, "--apply");
    const std::string folder = user_data_dir();
    auto done = testdata::clean(folder, apply);
    if (!done) {
        console::err("failed: " + done.error().message + "\n");
        end_process(exit::FAILED);
    }
    std::string text = std::string(apply ? "cleaned" : "would clean (dry run)") + " " +
                       display_text(folder) + "\n";
    for (const auto& [f, r] : done->indexes_removed)
        text.append("  index REMOVE ")
            .append(display_text(f))
            .append("  (")
            .append(r)
            .append(")\n");
    for (const auto& [f, r] : done->indexes_kept)
        text.append("  index keep   ")
            .append(display_text(f))
            .append("  (")
            .append(r)
            .append(")\n");
    for (const auto& h : done->history_removed)
        text += "  history REMOVE " + display_text(h) + "\n";
    text += "  history kept " + std::to_string(done->history_kept) + " entries\n";
    for (const auto& t : done->tags_removed) text += "  mark REMOVE " + display_text(t) + "\n";
    text += "  marks kept " + std::to_string(done->tags_kept) + "\n";
    text += "  hash cache: " + std::to_string(done->hash_entries_removed) +
            " test entries removed, " + std::to_string(done->hash_entries_kept) + " kept\n";
    console::out(text);
}

}  // namespace qmk::cli
