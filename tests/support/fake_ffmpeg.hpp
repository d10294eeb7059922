// The stand-in ffprobe and ffmpeg of tests/tools/fake_ffmpeg.cpp on a private folder, fake
// "videos" that tell them what to do, and the record of the runs they made.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/duplicates/simvideos.hpp"
#include "core/walk/scan.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/tempdir.hpp"

namespace qmk::testing {

/// What ffprobe prints for a video of `duration` (JSON text) and the given size.
inline std::string probe_line(std::string_view duration = "\"10.0\"", uint32_t w = 64,
                              uint32_t h = 36) {
    return "probe {\"streams\":[{\"width\":" + std::to_string(w) +
           ",\"height\":" + std::to_string(h) +
           "}],\"format\":{\"duration\":" + std::string(duration) + "}}\n";
}

class FakeFfmpeg {
  public:
    FakeFfmpeg() {
        const std::string bin = dir_.mkdir("bin");
        const bool windows = platform::windows_programs();
        for (const char* name : {"ffprobe", "ffmpeg"}) {
            const std::string to = bin + "/" + name + (windows ? ".exe" : "");
            std::filesystem::copy_file(QMK_FAKE_FFMPEG_PATH, to);
        }
        auto t = simvideos::tools_in(bin);
        if (!t) ADD_FAILURE() << "the fake tools are not found in " << bin;
        if (t) tools_ = *t;
    }

    const TempDir& dir() const { return dir_; }
    const simvideos::Tools& tools() const { return tools_; }
    std::string bin() const { return dir_ / "bin"; }

    /// A fake video below the folder whose lines say what the tools do.
    std::string video(std::string_view rel, std::string_view script) const {
        return dir_.write(rel, script);
    }

    /// The runs made for `video`, each as its program name and arguments; "saw N" lines of a
    /// barrier are left out.
    static std::vector<std::vector<std::string>> calls(const std::string& video) {
        std::ifstream in(video + ".calls", std::ios::binary);
        std::vector<std::vector<std::string>> out;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("saw ", 0) == 0) continue;
            std::vector<std::string> words;
            std::istringstream parts(line);
            for (std::string w; std::getline(parts, w, '\t');) words.push_back(w);
            out.push_back(words);
        }
        return out;
    }

    /// The candidate of a file as a scan would give it.
    static dupes::Candidate candidate(const std::string& path, uint32_t id) {
        dupes::Candidate c;
        auto info = platform::stat_path(path);
        EXPECT_TRUE(info.has_value()) << path;
        c.path = path;
        c.native = path;
        c.id = id;
        if (info) {
            c.size = info->size;
            c.mtime = scan::clamp_mtime(info->mtime);
        }
        return c;
    }

  private:
    TempDir dir_;
    simvideos::Tools tools_;
};

}  // namespace qmk::testing
