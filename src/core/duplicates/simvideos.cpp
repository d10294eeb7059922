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

// Starts `program` with `args`, nothing on its standard input and no time limit; its standard
// output, or nothing when it could not be started.
std::optional<std::string> output_of(const std::string& program, std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.hide_window = true;
    auto r = platform::run(cmd, platform::RunOptions{});
    if (!r) return std::nullopt;
    return std::move(r->out);
}

// A JSON integer from 0 to the largest u32.
bool read_u32(const Json& j, uint32_t& out) {
    if (!j.is_number_unsigned()) return false;
    const auto v = j.get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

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
bool regular_file(const std::string& path) {
    auto info = platform::stat_path(path, true);
    return info && info->is_regular;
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
    if (dir && !dir->empty()) return tools_in(*dir);
    const auto path = platform::get_env("PATH");
    if (!path) return std::nullopt;
    for (const std::string& folder : platform::split_path_list(*path, platform::windows_programs()))
        if (auto t = tools_in(folder)) return t;
    return std::nullopt;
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

std::optional<Probe> probe_video(const Tools& tools, const std::string& path) {
    if (!regular_file(path)) return std::nullopt;
    auto out =
        output_of(tools.ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=width,height:format=duration", "-of", "json", path});
    if (!out) return std::nullopt;
    return parse_probe(*out);
}

std::string time_text(double seconds) {
    // The largest double has 309 digits before the point.
    std::array<char, 400> buf{};
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed, 3);
    if (ec != std::errc()) return "0.000";
    return std::string(buf.data(), end);
}

std::optional<picture::Picture> grab_frame(const Tools& tools, const std::string& path,
                                           double seconds, uint32_t width) {
    if (!regular_file(path)) return std::nullopt;
    auto out =
        output_of(tools.ffmpeg, {"-v", "error", "-ss", time_text(seconds), "-i", path, "-frames:v",
                                 "1", "-vf", "scale=" + std::to_string(width) + ":-2", "-f",
                                 "image2pipe", "-c:v", "png", "-"});
    if (!out || out->empty()) return std::nullopt;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out->data()),
                                         out->size());
    auto pic = picture::decode_bytes(bytes, picture::FRAME_LIMIT, picture::Format::Png);
    if (!pic) return std::nullopt;
    return std::move(*pic);
}

std::vector<picture::Picture> grab_frames(const Tools& tools, const std::string& path,
                                          double duration, uint32_t width) {
    // Each frame is one ffmpeg run, nearly all of it starting the program and seeking: the runs
    // of one video go at once, the first on the calling thread. A frame whose thread cannot be
    // started is taken here afterwards; the frames keep their order either way.
    std::array<std::optional<picture::Picture>, FRAME_POSITIONS.size()> got;
    auto grab = [&](size_t k) {
        try {
            got[k] = grab_frame(tools, path, FRAME_POSITIONS[k] * duration, width);
        } catch (...) {
            got[k].reset();  // out of memory: this frame is left out
        }
    };
    std::vector<std::thread> others;
    others.reserve(got.size() - 1);
    for (size_t k = 1; k < got.size(); ++k) {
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
    for (auto& p : got)
        if (p) frames.push_back(std::move(*p));
    return frames;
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
