// The outside programs of the video search: finding ffprobe and ffmpeg, their command lines,
// reading what they print, and how many videos are worked on at once.
#include "core/duplicates/simvideos.hpp"

#include <algorithm>
#include <cerrno>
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
#include "platform/thread.hpp"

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

// The exit code of a program that SIGKILL ended (128 + its number on POSIX).
constexpr int KILLED = 128 + 9;

// A run of a program, and whether the kernel killed it for want of memory.
struct ToolRun {
    platform::RunResult result;
    bool killed_for_memory = false;
};

// Starts the program `name` at `program` with `args`, nothing on its standard input, for at most
// `limit`. When it cannot be started the error is the system's, its message led by the name.
Result<ToolRun> run_tool(std::string_view name, const std::string& program,
                         std::vector<std::string> args, std::chrono::nanoseconds limit) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.hide_window = true;
    platform::RunOptions opts;
    opts.limit = limit;
    const std::optional<uint64_t> kills_before = platform::memory_kills();
    auto r = platform::run(cmd, opts);
    if (!r) {
        Error e = std::move(r).error();
        e.message = std::string(name) + ": " + e.message;
        return e;
    }
    ToolRun run{std::move(*r), false};
    if (!run.result.timed_out && run.result.exit_code == KILLED && kills_before) {
        const std::optional<uint64_t> kills = platform::memory_kills();
        run.killed_for_memory = kills && *kills > *kills_before;
    }
    return run;
}

// Why a run of the program `name` gave nothing usable: stopped at its time limit; else the last
// line it wrote on its standard error; without one, how it ended when it did not end well, else
// `what` was wrong. A failure for want of memory or threads (`shortage_of`) carries the errno
// of that, so that the video is tried again and the run can say what ran out.
Error tool_failure(const Tools& tools, std::string_view name, const ToolRun& run,
                   std::chrono::nanoseconds limit, std::string_view what) {
    const platform::RunResult& r = run.result;
    if (r.timed_out) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
        return Error::invalid_data(std::string(name) + ": no answer within " +
                                   std::to_string(seconds) + " s (stopped)");
    }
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
    Error e = Error::invalid_data(std::string(name) + ": " + line);
    switch (shortage_of(tools, ToolEnd{r.err, r.exit_code, run.killed_for_memory})) {
        case dupes::ShortOf::Memory:
            return std::move(e).with_code(wincode::NOT_ENOUGH_MEMORY).with_errno(ENOMEM);
        case dupes::ShortOf::Threads:
            return std::move(e).with_errno(EAGAIN);
        default:
            return e;
    }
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

// The size of a regular file (after links): only such a file goes to the programs, a FIFO or a
// device would keep them waiting for ever.
Result<uint64_t> regular_file_size(const std::string& path) {
    auto info = platform::stat_path(path, true);
    if (!info) return std::move(info).error();
    if (!info->is_regular) return Error::invalid_input(path + ": not a regular file");
    return info->size;
}

// Whether `text` holds `word` (lower-case ASCII), whatever the case of its letters.
bool holds_word(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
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
    if (found) {
        found->memory_limited = platform::memory_limited();
        const std::optional<uint64_t> left = platform::threads_left();
        found->thread_limited = left.has_value();
        const uint64_t want =
            worker_count() * threads_per_worker(false, platform::processor_count());
        found->one_thread = found->memory_limited || (left && *left / 2 < want);
    }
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
    const Result<uint64_t> bytes = regular_file_size(path);
    if (!bytes) return bytes.error();
    const std::chrono::nanoseconds limit = time_limit(tools.time_base, *bytes);
    std::vector<std::string> args = {"-v", "error"};
    if (tools.one_thread) args.insert(args.end(), {"-threads", "1"});
    args.insert(args.end(), {"-select_streams", "v:0", "-show_entries",
                             "stream=width,height:format=duration", "-of", "json", path});
    auto r = run_tool("ffprobe", tools.ffprobe, std::move(args), limit);
    if (!r) return std::move(r).error();
    if (!r->result.timed_out)
        if (auto p = parse_probe(r->result.out)) return *p;
    return tool_failure(tools, "ffprobe", *r, limit, "no video stream with a size and a duration");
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
    const Result<uint64_t> bytes = regular_file_size(path);
    if (!bytes) return bytes.error();
    const std::chrono::nanoseconds limit = time_limit(tools.time_base, *bytes);
    // On one thread: the decoder's and the filters' threads are asked for before the input, the
    // PNG encoder's after it.
    std::vector<std::string> args = {"-v", "error"};
    if (tools.one_thread) args.insert(args.end(), {"-threads", "1", "-filter_threads", "1"});
    args.insert(args.end(),
                {"-ss", time_text(seconds), "-i", path, "-frames:v", "1", "-vf",
                 "scale=" + std::to_string(width) + ":-2", "-f", "image2pipe", "-c:v", "png"});
    if (tools.one_thread) args.insert(args.end(), {"-threads", "1"});
    args.emplace_back("-");
    auto r = run_tool("ffmpeg", tools.ffmpeg, std::move(args), limit);
    if (!r) return std::move(r).error();
    const std::string at = "the frame at " + time_text(seconds) + " s";
    const std::string& out = r->result.out;
    if (out.empty() || r->result.timed_out)
        return tool_failure(tools, "ffmpeg", *r, limit, "no picture for " + at);
    const std::span<const uint8_t> png(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    auto pic = picture::decode_bytes(png, picture::FRAME_LIMIT, picture::Format::Png);
    if (pic) return pic;
    // A picture cut short by the end of a program the limits ended is no fault of the video.
    if (shortage_of(tools, ToolEnd{r->result.err, r->result.exit_code, r->killed_for_memory}) !=
        dupes::ShortOf::Nothing)
        return tool_failure(tools, "ffmpeg", *r, limit, at + " cut short");
    return Error::invalid_data("ffmpeg: " + at + " is no picture: " + pic.error().message);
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

std::chrono::nanoseconds time_limit(std::chrono::nanoseconds base, uint64_t bytes) {
    return base + std::chrono::seconds(bytes / TOOL_BYTES_PER_SECOND);
}

dupes::ShortOf shortage_of(const Tools& tools, const ToolEnd& end) {
    if (end.killed_for_memory) return dupes::ShortOf::Memory;
    if (tools.memory_limited) {
        for (const std::string_view word : {"cannot allocate memory", "failed to map segment",
                                            "out of memory", "insufficient memory"})
            if (holds_word(end.err, word)) return dupes::ShortOf::Memory;
        // Both programs name what is wrong with a video they cannot read; one that fails without
        // a word had an allocation fail where it does not say so (ffprobe a few MiB above the
        // limit at which its libraries no longer load).
        if (end.exit_code != 0 && last_line(end.err).empty()) return dupes::ShortOf::Memory;
    }
    if ((tools.memory_limited || tools.thread_limited) &&
        holds_word(end.err, "resource temporarily unavailable"))
        return tools.thread_limited ? dupes::ShortOf::Threads : dupes::ShortOf::Memory;
    return dupes::ShortOf::Nothing;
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

uint64_t threads_per_worker(bool one_thread, unsigned processors) {
    // The worker, the readers of the program's two streams, and the program.
    if (one_thread) return 4;
    // Each grab: its thread (the worker's own for the first), two readers, and ffmpeg.
    const uint64_t ffmpeg = 3 * uint64_t{std::max(processors, 1u)} + 4;
    return FRAME_POSITIONS.size() * (3 + ffmpeg);
}

uint64_t workers_for_limits(uint64_t workers, uint64_t per_worker,
                            std::optional<uint64_t> threads_left,
                            std::optional<uint64_t> group_memory_left) {
    uint64_t n = workers;
    if (threads_left) n = std::min(n, *threads_left / 2 / std::max<uint64_t>(per_worker, 1));
    if (group_memory_left) n = std::min(n, *group_memory_left / TOOL_MEMORY);
    return std::max<uint64_t>(n, 1);
}

uint64_t worker_count() {
    const auto jobs = platform::get_env("RS_QUAYMARK_VIDEO_JOBS");
    return worker_count(jobs ? std::optional<std::string_view>(*jobs) : std::nullopt,
                        platform::processor_count());
}

}  // namespace qmk::simvideos
