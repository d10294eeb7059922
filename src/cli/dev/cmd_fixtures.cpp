// Fixture generators: `gen-fixture` (many small files for timing walks) and
// `gen-demo` (a small tree of messy projects for the cleanup tests).
//
// Both write only below the temporary folder or inside a folder
// artifacts/fixtures. The guard compares whole path components: "/tmpfoo" is
// not below "/tmp". A POSIX path is compared case-sensitively; a Windows path
// (drive letters, "\" or "/" as separators) case-insensitively, as its file
// system is. A temporary folder that is a file-system root ("/", "C:\", a
// UNC share) admits nothing (every path would be below it). Contents are fixed by a xorshift64
// generator from a fixed seed, so every run writes the same bytes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/textfmt.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"
#include "platform/writefile.hpp"

namespace qmk::cli {
namespace {

uint64_t xorshift64(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// The components of an absolute path, without the "\\?\" or "\\.\" prefix
// of a Windows path, and how many of them only name the volume (a drive
// "C:", or the server and share of a UNC path).
struct Components {
    std::vector<std::string> parts;
    size_t root = 0;
};

Components components(pathstyle::Style style, std::string_view path) {
    Components c;
    std::vector<std::string_view> raw = pathstyle::split(style, path);
    if (style == pathstyle::Style::Posix) {
        c.parts.assign(raw.begin(), raw.end());
        return c;
    }
    const bool unc_like = path.size() >= 2 && pathstyle::is_separator(style, path[0]) &&
                          pathstyle::is_separator(style, path[1]);
    size_t first = 0;
    bool unc = unc_like;
    if (unc_like && !raw.empty() && (raw[0] == "?" || raw[0] == ".")) {
        first = 1;
        unc = false;
        if (raw.size() > 1 && text::ascii_lower(raw[1]) == "unc") {
            first = 2;
            unc = true;
        }
    }
    for (size_t i = first; i < raw.size(); ++i) c.parts.push_back(text::to_lower(raw[i]));
    if (unc) {
        c.root = 2;
    } else if (!c.parts.empty() && c.parts[0].size() == 2 && c.parts[0][1] == ':') {
        c.root = 1;
    }
    return c;
}

[[noreturn]] void fail(const std::string& what, const Error& e) {
    console::err("failed: " + path_message(what, e.message) + "\n");
    end_process(exit::FAILED);
}

// The absolute folder path when the guard admits it; otherwise the refusal
// ends the command with exit code 2.
std::string guarded_folder(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
    auto abs = platform::absolute_path(args[0]);
    if (!abs) {
        console::err("refusing to write outside %TEMP% or artifacts\\fixtures: " +
                     display_text(args[0]) + "\n");
        end_process(exit::BAD_ARGS);
    }
    // Judged where the files would really land: links in the path (or in the temporary
    // folder's own path) resolved.
    std::string temp = platform::temp_dir();
    auto temp_real = platform::resolved_path(temp);
    auto real = platform::resolved_path(*abs);
    if (!real || !fixture_path_allowed(*real, temp_real ? *temp_real : temp)) {
        console::err("refusing to write outside %TEMP% or artifacts\\fixtures: " +
                     display_text(*abs) + "\n");
        end_process(exit::BAD_ARGS);
    }
    return *abs;
}

struct DemoFile {
    std::string_view path;
    uint64_t size;
    bool backdated;
};

constexpr DemoFile DEMO_TREE[] = {
    {"game/Assets/Scenes/Main.unity", 200000, false},
    {"game/ProjectSettings/ProjectSettings.asset", 30000, false},
    {"game/Library/ArtifactDB", 6000000, false},
    {"game/Library/ShaderCache/cache-01.bin", 4000000, false},
    {"game/Library/ShaderCache/cache-02.bin", 3000000, false},
    {"game/Temp/build.tmp", 500000, false},
    {"game/Logs/Editor.log", 1500000, false},
    {"web/package.json", 600, false},
    {"web/package-lock.json", 900, false},
    {"web/src/index.js", 4000, false},
    {"web/node_modules/react/index.js", 2500000, false},
    {"web/node_modules/vite/dist/vite.js", 3500000, false},
    {"tool/Cargo.toml", 300, false},
    {"tool/src/main.rs", 2000, false},
    {"tool/target/debug/tool.exe", 5000000, false},
    {"tool/target/debug/deps/libtool.rlib", 2000000, false},
    {"Downloads/setup-photo-editor.exe", 3000000, true},
    {"Downloads/new-installer.msi", 1000000, false},
    {"Downloads/vacation.mp4", 2000000, false},
    {"crash/app-crash.dmp", 1200000, false},
    {"notes/report.docx", 80000, false},
    {"notes/budget.xlsx", 40000, false},
    {"in-use/locked-by-another-app.dat", 300000, false},
};

// One run of gen-demo. Every file is written through one small block, so that the run needs
// hardly more memory than the program takes to start. What the run makes is noted before it is
// made: a run that fails takes away again the files and folders that were not there before it,
// and leaves no half-made tree that looks like a fixture.
//
// A run writes only files it makes. Where an entry stands already at one of its paths, it is
// left as it was: a file with the very bytes the run would write is the demo's own (an earlier
// run's), counted as written and given the time a new one would have; anything else (another
// file, a link, a folder) is someone's, named on standard error and not counted.
class DemoRun {
  public:
    void write_tree(const std::string& dir) {
        const int64_t now = platform::unix_time_ns() / 1000000000;
        const int64_t backdate = now - 7776000;
        const pathstyle::Style style = pathstyle::of_root(dir);
        block_.assign(BLOCK, '\0');
        for (const DemoFile& f : DEMO_TREE) {
            std::string path = dir;
            std::string parent;
            for (std::string_view part : pathstyle::split(pathstyle::Style::Posix, f.path)) {
                parent = path;
                pathstyle::append(style, path, part);
            }
            make_folders(style, parent);
            const Wrote wrote = write_file(path, f.size);
            if (wrote == Wrote::Kept) continue;
            ++written_;
            if (!f.backdated && wrote == Wrote::Made) continue;
            if (auto st = platform::set_mtime(path, f.backdated ? backdate : now); !st)
                fail(path, st.error());
        }
    }

    /// Files of the tree that hold the demo's bytes now.
    uint64_t written() const { return written_; }

    /// Removes what the run made, the newest first; what cannot be removed (a folder that
    /// something else was put into meanwhile) stays.
    void undo() noexcept {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            try {
                (void)platform::remove_file(*it);
            } catch (...) {
                // memory again: what is left stays
            }
        }
        made_.clear();
    }

  private:
    // Bytes written at once: a whole number of the 4096-byte steps of the generator.
    static constexpr size_t BLOCK = size_t{64} * 1024;

    // `folder` and each parent missing, made from the top down.
    void make_folders(pathstyle::Style style, const std::string& folder) {
        std::vector<std::string> missing;
        for (std::optional<std::string> p = folder; p && !platform::is_dir(*p);
             p = pathstyle::parent(style, *p))
            missing.push_back(*p);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            made_.push_back(*it);
            if (auto st = platform::create_dirs(*it); !st) {
                made_.pop_back();
                fail(folder, st.error());
            }
        }
    }

    // The next `n` bytes of content into the block: zeros, with the generator's next byte at
    // the start of every 4096.
    void next_block(size_t n) {
        for (size_t at = 0; at < n; at += 4096)
            block_[at] = static_cast<char>(xorshift64(state_) & 0xFF);
    }

    enum class Wrote : uint8_t {
        Made,  // written at a path where nothing stood
        Same,  // the file there held the content already
        Kept,  // something else stood there, and stays as it was
    };

    // `size` bytes of content at `path`, made there. Where something stands already, it stays
    // as it was; when it is not the content, it is named.
    Wrote write_file(const std::string& path, uint64_t size) {
        made_.push_back(path);
        auto out = platform::WriteFile::create_new(path);
        if (!out) {
            made_.pop_back();
            if (out.error().code != wincode::ALREADY_EXISTS) fail(path, out.error());
            if (holds_content(path, size)) return Wrote::Same;
            console::err("kept as it was, not written over: " + display_text(path) + "\n");
            return Wrote::Kept;
        }
        for (uint64_t pos = 0; pos < size; pos += BLOCK) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(BLOCK, size - pos));
            next_block(n);
            if (auto st = out->write(std::string_view(block_).substr(0, n)); !st)
                fail(path, st.error());
        }
        if (auto st = out->close(); !st) fail(path, st.error());
        return Wrote::Made;
    }

    // Whether the regular file at `path` holds exactly the `size` bytes of content due next;
    // the generator moves past them either way.
    bool holds_content(const std::string& path, uint64_t size) {
        auto in = platform::ReadHandle::open(path);
        bool same = in && in->stamp().size == size;
        if (same) read_.assign(BLOCK, '\0');
        for (uint64_t pos = 0; pos < size; pos += BLOCK) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(BLOCK, size - pos));
            next_block(n);
            if (!same) continue;
            auto got = in->read_at(pos, std::as_writable_bytes(std::span(read_.data(), n)));
            same = got && *got == n && std::memcmp(read_.data(), block_.data(), n) == 0;
        }
        return same;
    }

    uint64_t state_ = 0x123456789ABCDEF0ULL;
    std::string block_;
    std::string read_;
    uint64_t written_ = 0;
    std::vector<std::string> made_;  // folders and files this run made, in that order
};

constexpr std::string_view FIXTURE_EXTS[] = {"txt", "png", "mp4", "rs",  "json",
                                             "zip", "dll", "md",  "wav", "pdf"};

}  // namespace

bool fixture_path_allowed(std::string_view abs_path, std::string_view temp_abs) {
    const pathstyle::Style style = pathstyle::of_root(abs_path);
    const Components pc = components(style, abs_path);
    const Components tc = components(style, temp_abs);
    const std::vector<std::string>& path = pc.parts;
    const std::vector<std::string>& temp = tc.parts;
    if (temp.size() > tc.root && path.size() >= temp.size()) {
        bool below = true;
        for (size_t i = 0; i < temp.size(); ++i) {
            if (path[i] != temp[i]) {
                below = false;
                break;
            }
        }
        if (below) return true;
    }
    // inside a folder artifacts/fixtures (not that folder itself)
    for (size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] == "artifacts" && path[i + 1] == "fixtures") return true;
    }
    return false;
}

void cmd_gen_fixture(Args args) {
    std::string dir = guarded_folder(args);
    uint64_t count = 100000;
    if (auto v = arg_value(args, "--files")) {
        if (auto n = parse_unsigned(*v)) count = *n;
    }
    if (auto st = platform::create_dirs(dir); !st) fail(dir, st.error());
    const pathstyle::Style style = pathstyle::of_root(dir);

    uint64_t started = platform::monotonic_ns();
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string content;
    char name[96];
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t s = xorshift64(state);
        size_t size = static_cast<size_t>(s % 601);
        std::snprintf(name, sizeof name, "item-%06llu-%llx.", static_cast<unsigned long long>(i),
                      static_cast<unsigned long long>(s & 0xFFFF));
        std::string path = pathstyle::join(style, dir, name);
        path += FIXTURE_EXTS[i % 10];
        content.assign(size, 'a');
        if (auto st = platform::write_file(path, content); !st) fail(path, st.error());
    }
    double seconds = platform::elapsed_ms(started) / 1000.0;
    console::out("wrote " + std::to_string(count) + " files to " + display_text(dir) + " in " +
                 fmt::fixed(seconds, 1) + "s\n");
}

void cmd_gen_demo(Args args) {
    std::string dir = guarded_folder(args);
    DemoRun run;
    try {
        run.write_tree(dir);
    } catch (...) {
        // A failure line is said already (or is on its way, for memory that ran out).
        run.undo();
        throw;
    }
    console::out("wrote " + std::to_string(run.written()) + " files to " + display_text(dir) +
                 "\n");
}

}  // namespace qmk::cli
