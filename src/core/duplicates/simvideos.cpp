// The outside programs of the video search: finding ffprobe and ffmpeg, their command lines,
// reading what they print, and how many videos are worked on at once.
#include "core/duplicates/simvideos.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
#include <thread>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

namespace qmk::simvideos {

namespace {

using Json = nlohmann::json;

// `name` in `dir`, with the separator of this system's paths when `dir` lacks one.
std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    const bool windows = platform::windows_programs();
    if (!out.empty() && out.back() != '/' && !(windows && out.back() == '\\'))
        out += windows ? '\\' : '/';
    out += name;
    return out;
}

// Starts the program `name` at `program` with `args`, nothing on its standard input and no time
// limit. When it cannot be started the error is the system's, its message led by the name.
Result<platform::RunResult> run_tool(std::string_view name, const std::string& program,
                                     std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.hide_window = true;
    auto r = platform::run(cmd, platform::RunOptions{});
    if (!r) {
        Error e = std::move(r).error();
        e.message = std::string(name) + ": " + e.message;
        return e;
    }
    return r;
}

// Why a run of the program `name` gave nothing usable: the last line it wrote on its standard
// error; without one, how it ended when it did not end well, else `what` was wrong.
Error tool_failure(std::string_view name, const platform::RunResult& r, std::string_view what) {
    std::string line = last_line(r.err);
    if (line.empty()) {
        if (r.exit_code > 128) {
            line = "ended by signal " + std::to_string(r.exit_code - 128);
        } else if (r.exit_code != 0) {
            line = "ended with exit code " + std::to_string(r.exit_code);
        } else {
            line = what;
        }
    }
    return Error::invalid_data(std::string(name) + ": " + line);
}

// A JSON integer from 0 to the largest u32.
using simcache::read_u32;

// The whole text as a decimal floating-point number (a sign allowed).
std::optional<double> read_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The whole text as an unsigned decimal number within 64 bits, after at most one "+".
std::optional<uint64_t> read_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (const char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Only a regular file (after links) goes to the programs: a FIFO or a device would keep them
// waiting for ever.
Status regular_file(const std::string& path) {
    auto info = platform::stat_path(path, true);
    if (!info) return std::move(info).error();
    if (!info->is_regular) return Error::invalid_input(path + ": not a regular file");
    return {};
}

}  // namespace

std::optional<Tools> tools_in(const std::string& dir) {
    const bool windows = platform::windows_programs();
    Tools t;
    t.ffmpeg = join(dir, windows ? "ffmpeg.exe" : "ffmpeg");
    t.ffprobe = join(dir, windows ? "ffprobe.exe" : "ffprobe");
    if (!platform::is_program_file(t.ffmpeg) || !platform::is_program_file(t.ffprobe))
        return std::nullopt;
    // The runner starts programs by full path, from a working folder of its choosing.
    if (auto full = platform::absolute_path(t.ffmpeg)) t.ffmpeg = std::move(*full);
    if (auto full = platform::absolute_path(t.ffprobe)) t.ffprobe = std::move(*full);
    return t;
}

std::optional<Tools> find_ffmpeg(const std::optional<std::string>& dir) {
    const auto off = platform::get_env("RS_QUAYMARK_NO_FFMPEG");
    if (off && !off->empty()) return std::nullopt;
    std::optional<Tools> found;
    if (dir && !dir->empty()) {
        found = tools_in(*dir);
    } else if (const auto path = platform::get_env("PATH")) {
        for (const std::string& folder :
             platform::split_path_list(*path, platform::windows_programs()))
            if ((found = tools_in(folder))) break;
    }
    if (found) found->one_thread = platform::memory_limited();
    return found;
}

std::optional<Probe> parse_probe(std::string_view out) {
    const Json doc = Json::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto streams = doc.find("streams");
    if (streams == doc.end() || !streams->is_array() || streams->empty()) return std::nullopt;
    const auto format = doc.find("format");
    if (format == doc.end() || !format->is_object()) return std::nullopt;
    const auto duration = format->find("duration");
    if (duration == format->end() || !duration->is_string()) return std::nullopt;
    const auto seconds = read_decimal(duration->get_ref<const std::string&>());
    if (!seconds) return std::nullopt;
    const Json& first = (*streams)[0];
    if (!first.is_object()) return std::nullopt;
    const auto width = first.find("width");
    const auto height = first.find("height");
    Probe p;
    if (width == first.end() || height == first.end() || !read_u32(*width, p.width) ||
        !read_u32(*height, p.height))
        return std::nullopt;
    // "inf", "nan" and 0 read as numbers but are no duration: frames could not be placed, and
    // the cache could not write such a value back.
    if (!std::isfinite(*seconds) || !(*seconds > 0)) return std::nullopt;
    p.duration = *seconds;
    return p;
}

Result<Probe> probe_video(const Tools& tools, const std::string& path) {
    Status file = regular_file(path);
    if (!file) return std::move(file).error();
    std::vector<std::string> args = {"-v", "error"};
    if (tools.one_thread) args.insert(args.end(), {"-threads", "1"});
    args.insert(args.end(), {"-select_streams", "v:0", "-show_entries",
                             "stream=width,height:format=duration", "-of", "json", path});
    auto r = run_tool("ffprobe", tools.ffprobe, std::move(args));
    if (!r) return std::move(r).error();
    if (auto p = parse_probe(r->out)) return *p;
    return tool_failure("ffprobe", *r, "no video stream with a size and a duration");
}

std::string time_text(double seconds) {
    // The largest double has 309 digits before the point.
    std::array<char, 400> buf{};
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed, 3);
    if (ec != std::errc()) return "0.000";
    return std::string(buf.data(), end);
}

Result<picture::Picture> grab_frame(const Tools& tools, const std::string& path, double seconds,
                                    uint32_t width) {
    Status file = regular_file(path);
    if (!file) return std::move(file).error();
    // On one thread: the decoder's and the filters' threads are asked for before the input, the
    // PNG encoder's after it.
    std::vector<std::string> args = {"-v", "error"};
    if (tools.one_thread) args.insert(args.end(), {"-threads", "1", "-filter_threads", "1"});
    args.insert(args.end(),
                {"-ss", time_text(seconds), "-i", path, "-frames:v", "1", "-vf",
                 "scale=" + std::to_string(width) + ":-2", "-f", "image2pipe", "-c:v", "png"});
    if (tools.one_thread) args.insert(args.end(), {"-threads", "1"});
    args.emplace_back("-");
    auto r = run_tool("ffmpeg", tools.ffmpeg, std::move(args));
    if (!r) return std::move(r).error();
    const std::string at = "the frame at " + time_text(seconds) + " s";
    if (r->out.empty()) return tool_failure("ffmpeg", *r, "no picture for " + at);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(r->out.data()),
                                         r->out.size());
    auto pic = picture::decode_bytes(bytes, picture::FRAME_LIMIT, picture::Format::Png);
    if (!pic)
        return Error::invalid_data("ffmpeg: " + at + " is no picture: " + pic.error().message);
    return pic;
}

std::vector<picture::Picture> grab_frames(const Tools& tools, const std::string& path,
                                          double duration, uint32_t width, Error* failure) {
    // Each frame is one ffmpeg run, nearly all of it starting the program and seeking: the runs
    // of one video go at once, the first on the calling thread. A frame whose thread cannot be
    // started is taken here afterwards; the frames keep their order either way. Tools on one
    // thread take them one after the other.
    std::array<std::optional<Result<picture::Picture>>, FRAME_POSITIONS.size()> got;
    auto grab = [&](size_t k) {
        try {
            got[k].emplace(grab_frame(tools, path, FRAME_POSITIONS[k] * duration, width));
        } catch (...) {
            // Out of memory (nothing else throws here): the frame is to be taken with less
            // going on.
            got[k].emplace(Error::other("out of memory").with_code(wincode::NOT_ENOUGH_MEMORY));
        }
    };
    std::vector<std::thread> others;
    others.reserve(got.size() - 1);
    for (size_t k = 1; k < got.size() && !tools.one_thread; ++k) {
        try {
            others.emplace_back(grab, k);
        } catch (const std::exception&) {
            break;  // refused, or no memory for the thread: the frame is taken here
        }
    }
    grab(0);
    for (auto& t : others) t.join();
    for (size_t k = others.size() + 1; k < got.size(); ++k) grab(k);
    std::vector<picture::Picture> frames;
    bool failed_once = false;
    for (auto& p : got) {
        if (*p) {
            frames.push_back(std::move(**p));
        } else if (failure != nullptr && !failed_once) {
            failed_once = true;
            *failure = p->error();
        }
    }
    return frames;
}

std::string last_line(std::string_view err) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!err.empty() && blank(err.back())) err.remove_suffix(1);
    const size_t start = err.find_last_of('\n');
    std::string_view line = start == std::string_view::npos ? err : err.substr(start + 1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    return std::string(line.substr(0, LAST_LINE_MAX));
}

uint64_t worker_count(std::optional<std::string_view> jobs, unsigned processors) {
    if (jobs)
        if (auto n = read_count(*jobs)) return *n;
    const unsigned n = processors == 0 ? 4 : processors;
    if (n <= 5) return 2;
    return std::min<uint64_t>(n / 2, 8);
}

uint64_t worker_count() {
    const auto jobs = platform::get_env("RS_QUAYMARK_VIDEO_JOBS");
    return worker_count(jobs ? std::optional<std::string_view>(*jobs) : std::nullopt,
                        platform::processor_count());
}

}  // namespace qmk::simvideos
