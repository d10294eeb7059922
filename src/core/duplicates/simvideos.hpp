// Similar videos: videos that look alike although their bytes differ (re-encoded, recompressed
// or remuxed copies), found from a signature of five small frames.
//
// There is no video decoder here: ffprobe tells a video's duration and frame size, and ffmpeg
// hands one frame at a given time as a 64-pixel-wide PNG through a pipe. Both are started by
// full path through the one program runner, with an empty standard input and both output
// streams drained at once. Each run has a time limit that fits its work, `time_limit`: two
// minutes, and a second more for each 8 MiB of the video (a program without an index to seek by
// may read the file up to the frame; 8 MiB a second is a slow disk under load). Past it the
// program and its process group are stopped and the video is named as unreadable; a program
// never outlives the command either (see platform/process.hpp). Only regular files are given to
// them: a FIFO or device named like a video would keep ffprobe waiting for ever. What the
// programs print decides, never their exit code.
//
// A video's signature is the 17×17 difference hash of the frames at 10, 30, 50, 70 and 90 % of
// its duration. Two videos are similar when their durations agree (within 2 s or 2 %) and their
// frames differ, on average, in few of the 512 bits. Grouping is the leader clustering of the
// pictures, larger videos leading.
//
// Signatures are cached in "video-hash-cache-v2.json" in the data folder, keyed by path and
// trusted while the scanned size and time are unchanged. Keys keep the case of POSIX paths;
// Windows paths are lower-cased, as their volumes ignore case. As for pictures, a candidate whose
// path had to be shown with U+FFFD does without the cache, and a signature is stored only for a
// file that is still as scanned and was not last written between the run's first second and
// now. An entry without frames is signed again. A duration that is not a positive finite
// number never becomes a signature, so the cache never holds one it could not write back.
//
// Each run builds a pool of its own with the number of workers asked for (no more than there
// are videos, nor than the limits below leave room for): the workers mostly wait for outside
// programs, so the number is not bounded by the processors. Each worker signs one video at a time:
// its probe, then its five frame grabs at once (a new clip costs about one probe and one grab, not
// six runs in a row).
//
// The programs inherit this process's limits. Under a memory limit (`ulimit -v`, `ulimit -d`, a
// control group's) ffmpeg's own threads, one per processor for the decoder, the filters and the
// PNG encoder each, do not fit; under a limit on the user's threads (`ulimit -u`) they do not
// either unless it leaves far more than the workers would start. There both programs run on one
// thread (`Tools::one_thread`) and the grabs of a video go one after the other; the pool starts
// no more workers than half the threads the limit leaves, or than one for each `TOOL_MEMORY` a
// control group's limit leaves.
//
// A program that could not be started for want of descriptors, memory or threads of this
// process says nothing about the video, nor does one that the limits ended: the kernel killed
// it for want of memory (SIGKILL while the kernel's count of such kills grew), or under a limit
// its standard error says memory or a thread ran out (the dynamic loader's "failed to map
// segment", "Cannot allocate memory", "Resource temporarily unavailable"; see `shortage_of`).
// Such a video is signed again once the pool is done, alone; when it cannot be even then, the
// run says what ran out (see dupes.hpp). Any other failure names the video as unreadable, with
// the reason: the last line the program wrote on its standard error where it wrote one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duplicates/dupes.hpp"
#include "core/duplicates/picture.hpp"
#include "core/duplicates/simcache.hpp"
#include "core/duplicates/simimages.hpp"
#include "platform/result.hpp"

namespace qmk::simvideos {

// The outside programs.

/// The part of a program's time limit that does not grow with the video.
inline constexpr std::chrono::seconds TOOL_TIME_BASE{120};
/// The bytes of a video that add a second to the time limit.
inline constexpr uint64_t TOOL_BYTES_PER_SECOND = uint64_t{8} << 20;
/// The memory one video takes while it is signed on one thread (one program at a time, measured
/// at about 14 MiB for ffmpeg's grab), with room to spare: a control group's limit gives one
/// worker for each.
inline constexpr uint64_t TOOL_MEMORY = uint64_t{32} << 20;

/// ffmpeg and ffprobe, full paths in one folder.
struct Tools {
    std::string ffmpeg;
    std::string ffprobe;
    /// Run each program on one thread and take a video's frames one after the other: set by
    /// `find_ffmpeg` where a memory limit stands (`platform::memory_limited`), or a limit on the
    /// user's threads that would not hold the programs' own threads.
    bool one_thread = false;
    /// A limit on memory holds this process, and so the programs: a program's failure that says
    /// memory ran out is a shortage (see `shortage_of`). Set by `find_ffmpeg`.
    bool memory_limited = false;
    /// A limit on the user's threads holds this process: a program's failure that says a thread
    /// could not start is a shortage. Set by `find_ffmpeg`.
    bool thread_limited = false;
    /// The part of each run's time limit that does not grow with the video (see `time_limit`).
    std::chrono::nanoseconds time_base = TOOL_TIME_BASE;
};

/// What ffprobe tells of a video.
struct Probe {
    double duration = 0;  // seconds, finite and greater than 0
    uint32_t width = 0;   // of the first video stream
    uint32_t height = 0;
};

/// Where frames are taken, as fractions of the duration.
inline constexpr std::array<double, 5> FRAME_POSITIONS{0.1, 0.3, 0.5, 0.7, 0.9};
/// Width of the frames taken (the height follows the video, even).
inline constexpr uint32_t FRAME_WIDTH = 64;

/// The programs in `dir` when given and not empty (and nowhere else), else in the first folder
/// of PATH that holds both; nothing when `RS_QUAYMARK_NO_FFMPEG` is set and not empty. The
/// limits of this process are noted in them, and under a memory limit, or a limit on threads
/// that leaves fewer than half of `threads_per_video` for each worker, they are to run on one
/// thread.
std::optional<Tools> find_ffmpeg(const std::optional<std::string>& dir);
/// Both programs in `dir` ("ffmpeg" and "ffprobe", with ".exe" on Windows), as startable files.
std::optional<Tools> tools_in(const std::string& dir);

/// The duration and frame size of the video at `path` (native bytes, a regular file). The error
/// says why not: ffprobe's last line of error where it wrote one (its message begins with
/// "ffprobe: "), or the system's answer when it could not be started (`dupes::short_of` tells a
/// shortage of this process).
Result<Probe> probe_video(const Tools& tools, const std::string& path);
/// What `probe_video` reads from ffprobe's standard output.
std::optional<Probe> parse_probe(std::string_view out);

/// The seconds as ffmpeg is given them: exactly three decimals ("12.300").
std::string time_text(double seconds);
/// The frame at `seconds`, `width` pixels wide, decoded from the PNG ffmpeg prints; the error
/// says why not, as for `probe_video`.
Result<picture::Picture> grab_frame(const Tools& tools, const std::string& path, double seconds,
                                    uint32_t width);
/// The frames at `FRAME_POSITIONS` of `duration`, in order, without those that failed; the
/// error of the first that failed goes to `failure` when given. The five ffmpeg runs go at once,
/// or one after the other for tools that run on one thread.
std::vector<picture::Picture> grab_frames(const Tools& tools, const std::string& path,
                                          double duration, uint32_t width,
                                          Error* failure = nullptr);

/// The longest a run of a program on a video of `bytes` may take: `base`, and a second more for
/// each `TOOL_BYTES_PER_SECOND` of the video.
std::chrono::nanoseconds time_limit(std::chrono::nanoseconds base, uint64_t bytes);

/// How a program's run that gave nothing usable ended.
struct ToolEnd {
    std::string_view err;            // its standard error
    int exit_code = 0;               // as `platform::RunResult` gives it
    bool killed_for_memory = false;  // ended by SIGKILL while the kernel's count of kills for
                                     // want of memory grew (`platform::memory_kills`)
};
/// What ran out when `end` says the program failed for want of memory or threads: a kill for
/// memory always; under the limits `tools` notes, its standard error telling (in any case) that
/// memory could not be had ("cannot allocate memory", the loader's "failed to map segment",
/// "out of memory", "insufficient memory") or ending badly without a word where memory is
/// limited, or that a thread could not start ("resource temporarily unavailable"; threads where
/// they are limited, else memory).
/// `Nothing` where the failure may be the video's.
dupes::ShortOf shortage_of(const Tools& tools, const ToolEnd& end);

/// The last line of a program's standard error with text in it, without its line end, at most
/// `LAST_LINE_MAX` bytes; empty when it wrote none.
inline constexpr size_t LAST_LINE_MAX = 400;
std::string last_line(std::string_view err);

/// Videos worked on at once: `jobs` (the value of `RS_QUAYMARK_VIDEO_JOBS`) when it is an
/// unsigned decimal number (one leading "+" allowed), 0 meaning one per processor; else half the
/// `processors` (4 when 0), at least 2 and at most 8.
uint64_t worker_count(std::optional<std::string_view> jobs, unsigned processors);
/// The same from this process's environment and processors.
uint64_t worker_count();

/// Threads (and processes) one worker takes at once: itself and, for each program it runs at
/// once, the two readers of its output and the program. On one thread that is one program at a
/// time on one thread; else five at once, each ffmpeg with threads for its decoder, its filters
/// and its encoder for each of the `processors`, and a few of its own.
uint64_t threads_per_worker(bool one_thread, unsigned processors);
/// The workers of `workers` the limits leave room for, at least one: no more than half the
/// threads a limit on the user's threads leaves (`threads_left`; the user's other programs keep
/// the rest) allow at `per_worker` each, nor than one for each `TOOL_MEMORY` a control group's
/// limit leaves (`platform::control_group_memory_left`).
uint64_t workers_for_limits(uint64_t workers, uint64_t per_worker,
                            std::optional<uint64_t> threads_left,
                            std::optional<uint64_t> group_memory_left);

// Signatures.

/// One signed video.
struct Video {
    std::string path;
    std::vector<simimages::FrameHash> frames;  // five, or what a cached entry holds
    uint64_t size = 0;
    double duration = 0;
    uint32_t id = 0;
    uint32_t mtime = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// Mean differing bits per frame (rounded down); the largest u32 when the first has no frames or
/// the frame counts differ.
uint32_t distance(const Video& a, const Video& b);
/// Durations within max(2 s, 2 % of the longer) and `distance` at most `threshold`.
bool similar(const Video& a, const Video& b, uint32_t threshold);
/// Groups of similar videos (indices, leader first; more pixels, then larger files lead),
/// largest summed size first.
std::vector<std::vector<uint32_t>> group(const std::vector<Video>& videos, uint32_t threshold);

// The signature cache.

struct VideoEntry {
    uint64_t size = 0;
    uint32_t mtime = 0;
    double duration = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<simimages::FrameHash> frames;
    bool operator==(const VideoEntry&) const = default;
};

struct Cache {
    std::map<std::string, VideoEntry> map;  // key → signature

    /// "video-hash-cache-v2.json" in the data folder.
    static std::string file();
    /// The cache in `path`; empty when the file is missing, unreadable or not of the form.
    static Cache load(const std::string& path);
    /// The cache of a file's text (what `load` does after reading).
    static Cache parse(std::string_view text);
    /// The compact JSON text: {"map":{key:[size,mtime,duration,width,height,[[8 words],...]]}}.
    std::string text() const;
    /// Writes the text in one write, creating the folder first.
    Status save(const std::string& path) const;

    /// The key of a path as scanned (see the module comment).
    static std::string key(std::string_view path);
};

using SharedCache = simcache::Shared<Cache>;

/// A video that could not be signed, and why (see `probe_video`).
struct Unreadable {
    std::string path;  // as scanned
    std::string why;
};

/// Why `hash_one` gave nothing: what ran out when the programs could not be started for want
/// of a resource of this process (the video is to be tried again), else why the video cannot be
/// read; both empty for a cancelled run.
struct Failure {
    dupes::ShortOf short_of = dupes::ShortOf::Nothing;
    std::string why;
};

/// Signs every candidate (from the cache when it can) on a pool of `worker_count` threads of its
/// own, fewer where the limits of this process leave room for fewer (`workers_for_limits`); the
/// videos answered or signed, in candidate order. New signatures go into `cache`. Fails
/// only when the pool's threads cannot be started. The videos that could not be read go to
/// `unreadable` when given, in candidate order; one whose programs could not be started even
/// alone is left out with what ran out in `progress.short_of`.
Result<std::vector<Video>> hash_all(const Tools& tools, std::vector<dupes::Candidate> cands,
                                    Cache& cache, simimages::Progress& progress);
/// The same with the number of workers given (0: one per processor).
Result<std::vector<Video>> hash_all(const Tools& tools, std::vector<dupes::Candidate> cands,
                                    Cache& cache, simimages::Progress& progress, uint64_t workers,
                                    std::vector<Unreadable>* unreadable = nullptr);
/// One candidate of `hash_all`; why it gave nothing goes to `failed` when given. A video whose
/// programs could not be started for want of a resource counts nowhere, so that it can be tried
/// again.
std::optional<Video> hash_one(const dupes::Candidate& c, const Tools& tools,
                              simimages::Progress& progress, SharedCache& cache,
                              Failure* failed = nullptr);

}  // namespace qmk::simvideos
