// Similar videos: videos that look alike although their bytes differ (re-encoded, recompressed
// or remuxed copies), found from a signature of five small frames.
//
// There is no video decoder here: ffprobe tells a video's duration and frame size, and ffmpeg
// hands one frame at a given time as a 64-pixel-wide PNG through a pipe. Both are started by
// full path through the one program runner, with an empty standard input, both output streams
// drained at once and no time limit (a program that never ends holds its worker). Only regular
// files are given to them: a FIFO or device named like a video would keep ffprobe waiting for
// ever. What the programs print decides, never their exit code.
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
// Each run builds a pool of its own with exactly the number of workers asked for (no more than
// there are videos): the workers mostly wait for outside programs, so the number is not bounded
// by the processors. Each worker signs one video at a time: its probe, then its five frame grabs
// at once (a new clip costs about one probe and one grab, not six runs in a row).
//
// The programs inherit this process's limits. Under a memory limit (`ulimit -v`, `ulimit -d`, a
// control group's) ffmpeg's own threads, one per processor for the decoder, the filters and the
// PNG encoder each, do not fit: there both programs run on one thread (`Tools::one_thread`), and
// the grabs of a video go one after the other. A video that still cannot be read is named with
// the reason, the last line the program wrote on its standard error where it wrote one. A
// program that could not be started for want of descriptors, memory or threads of this process
// says nothing about the video: it is signed again once the pool is done, alone; when it cannot
// be even then, the run says what ran out (see dupes.hpp).
#pragma once

#include <array>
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

/// ffmpeg and ffprobe, full paths in one folder.
struct Tools {
    std::string ffmpeg;
    std::string ffprobe;
    /// Run each program on one thread and take a video's frames one after the other: set by
    /// `find_ffmpeg` where a memory limit stands (`platform::memory_limited`).
    bool one_thread = false;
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
/// of PATH that holds both; nothing when `RS_QUAYMARK_NO_FFMPEG` is set and not empty. Under a
/// memory limit they are to run on one thread.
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
/// own; the videos answered or signed, in candidate order. New signatures go into `cache`. Fails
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
