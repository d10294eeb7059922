// The file-operation maintenance commands: `move-bench` (a folder moved to drive B: with the
// folder mover, timed) and `clean-test-data` (what tests left in the user's real data folder).
//
// `move-bench` writes its fixture below the temporary folder and moves it to the fixed folder
// "B:\build\rs-quaymark-fixtures", which the drive table maps to a folder of this machine; a
// missing drive B: makes the move fail with the mover's own message. Whatever it made it
// removes again, through the one removal primitive, ignoring failures, and says whether
// anything is left. `clean-test-data` always works on the user's real data folder: the
// data-folder override does not change it.
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/textfmt.hpp"
#include "core/fileops/mover.hpp"
#include "core/fileops/testdata.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/walk/datadir.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/movefs.hpp"
#include "platform/remove.hpp"

namespace qmk::cli {
namespace {

constexpr std::string_view TARGET_BASE = "B:\\build\\rs-quaymark-fixtures";

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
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
    const std::string target_native = platform::native_of(target).value_or(std::string());

    remove_quietly(source);
    if (!target_native.empty()) remove_quietly(target_native);

    const std::string data = pathstyle::join(style, source, "data");
    Status made = platform::create_dirs(data);
    if (!made) {
        console::err("failed: " + display_text(data) + ": " + made.error().message + "\n");
        end_process(exit::FAILED);
    }
    // Without drive B: there is no parent to make; the move then stops with its own message.
    if (auto parent = platform::native_of(TARGET_BASE)) (void)platform::create_dirs(*parent);

    const uint64_t files = mb >= 512 ? 16 : 12;
    const uint64_t size = mb * 1048576 / files;
    std::string buf(size, '\0');
    for (uint64_t i = 0; i < files; ++i) {
        for (uint64_t k = 0; k < size; ++k) buf[k] = static_cast<char>((k * 31 + i * 7) % 251);
        char file[32];
        std::snprintf(file, sizeof file, "part-%02llu.bin", static_cast<unsigned long long>(i));
        const std::string path = pathstyle::join(style, data, file);
        Status w = platform::write_file(path, buf);
        if (!w) {
            console::err("failed: " + display_text(path) + ": " + w.error().message + "\n");
            remove_quietly(source);
            end_process(exit::FAILED);
        }
    }
    buf = {};

    mover::Progress progress;
    const uint64_t start = platform::monotonic_ns();
    auto moved =
        mover::move_out(source, target, progress, [](uint64_t) { return mover::Hook::Go; });
    const double total_ms = platform::elapsed_ms(start);
    if (moved) {
        console::out("move " + std::to_string(mb) + " MB (" + std::to_string(moved->files) +
                     " files): copy " + fixed(moved->copy_ms, 0) +
                     " ms, content check (BLAKE3 of both copies) " + fixed(moved->verify_ms, 0) +
                     " ms, total " + fixed(total_ms, 0) + " ms\n");
        if (!moved->note.empty()) console::out("  " + moved->note + "\n");
    } else {
        console::out("move failed: " + moved.error().message + "\n");
    }

    remove_quietly(source);
    if (!target_native.empty()) remove_quietly(target_native);
    const bool source_left = platform::node_facts(source).has_value();
    const bool target_left = !target_native.empty() && platform::node_facts(target_native);
    console::out(std::string("cleaned: fixture exists=") + (source_left ? "true" : "false") +
                 ", copy on B: exists=" + (target_left ? "true" : "false") + "\n");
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
