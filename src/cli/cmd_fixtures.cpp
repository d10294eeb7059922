// Fixture generators: `gen-fixture` (many small files for timing walks) and
// `gen-demo` (a small tree of messy projects for the cleanup tests).
//
// Both write only below the temporary folder or inside a folder
// artifacts/fixtures. The guard compares whole path components and is
// case-sensitive, as the file system here is: "/tmpfoo" is not below "/tmp",
// and a temporary folder that is a file-system root admits nothing (every
// path would be below it). Contents are fixed by a xorshift64 generator from
// a fixed seed, so every run writes the same bytes.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/textfmt.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace qmk::cli {
namespace {

uint64_t xorshift64(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

[[noreturn]] void fail(const std::string& what, const Error& e) {
    console::err("failed: " + display_text(what) + ": " + e.message + "\n");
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
    std::string temp = platform::temp_dir();
    auto temp_abs = platform::absolute_path(temp);
    if (!fixture_path_allowed(*abs, temp_abs ? *temp_abs : temp)) {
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

constexpr std::string_view FIXTURE_EXTS[] = {"txt", "png", "mp4", "rs",  "json",
                                             "zip", "dll", "md",  "wav", "pdf"};

}  // namespace

bool fixture_path_allowed(std::string_view abs_path, std::string_view temp_abs) {
    std::vector<std::string_view> path = components(abs_path);
    std::vector<std::string_view> temp = components(temp_abs);
    if (!temp.empty() && path.size() >= temp.size()) {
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

    uint64_t started = platform::monotonic_ns();
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string content;
    char name[96];
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t s = xorshift64(state);
        size_t size = static_cast<size_t>(s % 601);
        std::snprintf(name, sizeof name, "/item-%06llu-%llx.", static_cast<unsigned long long>(i),
                      static_cast<unsigned long long>(s & 0xFFFF));
        std::string path = dir + name + std::string(FIXTURE_EXTS[i % 10]);
        content.assign(size, 'a');
        if (auto st = platform::write_file(path, content); !st) fail(path, st.error());
    }
    double seconds = platform::elapsed_ms(started) / 1000.0;
    console::out("wrote " + std::to_string(count) + " files to " + display_text(dir) + " in " +
                 fmt::fixed(seconds, 1) + "s\n");
}

void cmd_gen_demo(Args args) {
    std::string dir = guarded_folder(args);
    const int64_t backdate = platform::unix_time_ns() / 1000000000 - 7776000;
    uint64_t state = 0x123456789ABCDEF0ULL;
    for (const DemoFile& f : DEMO_TREE) {
        std::string path = dir + "/" + std::string(f.path);
        std::string parent = path.substr(0, path.rfind('/'));
        if (auto st = platform::create_dirs(parent); !st) fail(parent, st.error());
        std::string buf(f.size, '\0');
        for (uint64_t pos = 0; pos < f.size; pos += 4096) {
            buf[pos] = static_cast<char>(xorshift64(state) & 0xFF);
        }
        if (auto st = platform::write_file(path, buf); !st) fail(path, st.error());
        if (f.backdated) {
            if (auto st = platform::set_mtime(path, backdate); !st) fail(path, st.error());
        }
    }
    console::out("wrote " + std::to_string(std::size(DEMO_TREE)) + " files to " +
                 display_text(dir) + "\n");
}

}  // namespace qmk::cli
