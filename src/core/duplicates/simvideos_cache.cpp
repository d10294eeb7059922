// Video signatures: the cache "video-hash-cache-v2.json", the run on the video pool, the pair
// test and the grouping.
//
// File: {"map":{key:[size,mtime,duration,width,height,[[w0,...,w7],...]],...}} in one compact
// line, the duration in the shortest form that reads back exactly ("12.0" for a whole number).
// Readers skip other members and also take a one-element array holding the map; anything else
// (a duplicate key, text after the value, a number that does not fit its field, a duration that
// is not finite) reads as an empty cache.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>

#include "core/common/datadir.hpp"
#include "core/common/json.hpp"
#include "core/common/workpool.hpp"
#include "core/duplicates/simcache.hpp"
#include "core/duplicates/simvideos.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"

namespace qmk::simvideos {

namespace {

using simcache::Json;
using simcache::read_u32;
using simcache::read_u64;

bool read_frames(const Json& j, std::vector<simimages::FrameHash>& out) {
    if (!j.is_array()) return false;
    out.reserve(j.size());
    for (const Json& f : j) {
        simimages::FrameHash h;
        if (!f.is_array() || f.size() != h.words.size()) return false;
        for (size_t k = 0; k < h.words.size(); ++k)
            if (!read_u64(f[k], h.words[k])) return false;
        out.push_back(h);
    }
    return true;
}

bool read_entry(const Json& v, VideoEntry& e) {
    if (!v.is_array() || v.size() != 6 || !read_u64(v[0], e.size) || !read_u32(v[1], e.mtime) ||
        !v[2].is_number() || !read_u32(v[3], e.width) || !read_u32(v[4], e.height))
        return false;
    // A number too large for a double reads as infinite, which could not be written back.
    e.duration = v[2].get<double>();
    if (!std::isfinite(e.duration)) return false;
    return read_frames(v[5], e.frames);
}

Video video_of(const dupes::Candidate& c, double duration, uint32_t width, uint32_t height,
               std::vector<simimages::FrameHash> frames) {
    Video v;
    v.path = c.path;
    v.frames = std::move(frames);
    v.size = c.size;
    v.duration = duration;
    v.id = c.id;
    v.mtime = c.mtime;
    v.width = width;
    v.height = height;
    return v;
}

// What ran out when a program could not be started, or its file looked at, for want of a
// resource of this process: descriptors or memory as for any file, and a thread or process the
// system would not start (EAGAIN, said only by the runner and the spawn).
dupes::ShortOf short_of_start(const Error& e) {
    if (e.sys_errno == EAGAIN) return dupes::ShortOf::Threads;
    return dupes::short_of(e);
}

}  // namespace

std::string Cache::file() { return data_file("video-hash-cache-v2.json"); }

std::string Cache::key(std::string_view path) { return dupes::HashCache::key_path(path); }

Cache Cache::load(const std::string& path) { return parse(simcache::read(path)); }

Cache Cache::parse(std::string_view text) {
    const auto doc = simcache::members(text, {"map"});
    if (!doc) return {};
    const Json& map = (*doc)[0];
    if (!map.is_object()) return {};
    Cache c;
    for (const auto& [key, v] : map.items()) {
        VideoEntry e;
        if (!read_entry(v, e)) return {};
        c.map.insert_or_assign(key, std::move(e));
    }
    return c;
}

std::string Cache::text() const {
    std::string out = "{\"map\":{";
    bool first = true;
    for (const auto& [key, e] : map) {
        // JSON has no infinite or undefined number: such an entry would spoil the whole file.
        if (!std::isfinite(e.duration)) continue;
        if (!first) out += ',';
        first = false;
        out += json::quote(key);
        out += ":[";
        out += std::to_string(e.size);
        out += ',';
        out += std::to_string(e.mtime);
        out += ',';
        out += json::format_double(e.duration);
        out += ',';
        out += std::to_string(e.width);
        out += ',';
        out += std::to_string(e.height);
        out += ",[";
        for (size_t f = 0; f < e.frames.size(); ++f) {
            if (f != 0) out += ',';
            out += '[';
            for (size_t k = 0; k < e.frames[f].words.size(); ++k) {
                if (k != 0) out += ',';
                out += std::to_string(e.frames[f].words[k]);
            }
            out += ']';
        }
        out += "]]";
    }
    out += "}}";
    return out;
}

Status Cache::save(const std::string& path) const { return simcache::save(path, text()); }

std::optional<Video> hash_one(const dupes::Candidate& c, const Tools& tools,
                              simimages::Progress& progress, SharedCache& shared, Failure* failed) {
    if (progress.cancel.load()) return std::nullopt;
    // A name shown with U+FFFD may read like another one: such a video does without the cache.
    const std::string key = c.exact ? Cache::key(c.path) : std::string();
    if (c.exact) {
        std::unique_lock<std::mutex> lock(shared.lock);
        auto it = shared.cache.map.find(key);
        // An entry without frames could never be similar to anything: it is signed again.
        if (it != shared.cache.map.end() && it->second.size == c.size &&
            it->second.mtime == c.mtime && !it->second.frames.empty()) {
            const VideoEntry e = it->second;
            lock.unlock();
            progress.cache_hits.fetch_add(1);
            progress.done.fetch_add(1);
            return video_of(c, e.duration, e.width, e.height, e.frames);
        }
    }

    // Why the video gives nothing: a shortage of this process leaves it uncounted, to be tried
    // again; anything else is the video's.
    auto fail = [&](const Error& e) -> std::optional<Video> {
        const dupes::ShortOf short_by = short_of_start(e);
        if (failed != nullptr) failed->short_of = short_by;
        if (short_by != dupes::ShortOf::Nothing) return std::nullopt;
        if (failed != nullptr) failed->why = e.message;
        progress.read_bytes.fetch_add(c.size);
        progress.done.fetch_add(1);
        return std::nullopt;
    };
    // Only a regular file goes to the programs (`probe_video` refuses anything else too).
    const auto stamp = platform::stamp_of_file(c.native);
    if (!stamp) return fail(stamp.error());
    const Result<Probe> probe = probe_video(tools, c.native);
    if (!probe) return fail(probe.error());
    Error failure;
    std::vector<simimages::FrameHash> frames;
    for (const auto& pic : grab_frames(tools, c.native, probe->duration, FRAME_WIDTH, &failure))
        frames.push_back(simimages::dhash17(pic));
    if (frames.size() != FRAME_POSITIONS.size()) {
        // Nothing is cached: the video is tried again next time.
        return fail(failure);
    }
    progress.read_bytes.fetch_add(c.size);

    // Stored only under a key that describes what was signed: the file as scanned, and not
    // written in a second this run has seen (a later write in that second would keep the key).
    if (c.exact && dupes::same_as_scanned(*stamp, c) &&
        dupes::settled(stamp->mtime, shared.started)) {
        std::lock_guard<std::mutex> lock(shared.lock);
        shared.cache.map.insert_or_assign(
            key, VideoEntry{c.size, c.mtime, probe->duration, probe->width, probe->height, frames});
    }
    progress.done.fetch_add(1);
    return video_of(c, probe->duration, probe->width, probe->height, std::move(frames));
}

Result<std::vector<Video>> hash_all(const Tools& tools, std::vector<dupes::Candidate> cands,
                                    Cache& cache, simimages::Progress& progress) {
    return hash_all(tools, std::move(cands), cache, progress, worker_count());
}

Result<std::vector<Video>> hash_all(const Tools& tools, std::vector<dupes::Candidate> cands,
                                    Cache& cache, simimages::Progress& progress, uint64_t workers,
                                    std::vector<Unreadable>* unreadable) {
    progress.total.store(cands.size());
    SharedCache shared{{}, cache, dupes::now_seconds()};
    std::vector<std::optional<Video>> results(cands.size());
    std::vector<Failure> failures(cands.size());
    auto one = [&](size_t i, const Tools& with) {
        try {
            results[i] = hash_one(cands[i], with, progress, shared, &failures[i]);
        } catch (...) {
            results[i].reset();  // out of memory: to be tried again with less going on
            failures[i].short_of = dupes::ShortOf::Memory;
        }
    };
    if (!cands.empty()) {
        if (workers == 0) workers = std::max(platform::processor_count(), 1u);
        // More workers than videos would only wait; more than the limits leave room for would
        // have their programs fail.
        const size_t n = static_cast<size_t>(
            workers_for_limits(std::min<uint64_t>(workers, cands.size()),
                               threads_per_worker(tools.one_thread, platform::processor_count()),
                               platform::threads_left(), platform::control_group_memory_left()));
        workpool::Pool<size_t> pool([&](size_t&& i, unsigned) { one(i, tools); },
                                    workpool::Options{"video", false});
        // As many workers as the system starts under a limit (this thread where it starts none).
        Status started;
        try {
            started = pool.start_up_to(n);
        } catch (const std::exception& e) {
            started = Error::other(e.what());
        }
        if (!started)
            return Error::other("cannot build the video thread pool of " + std::to_string(n) +
                                " threads: " + started.error().message);
        for (size_t i = 0; i < cands.size(); ++i)
            pool.push(static_cast<unsigned>(i % n), size_t{i});
        pool.wait();
    }
    // Videos whose programs could not be started for want of descriptors, memory or threads:
    // signed again one at a time, with one program running and on one thread. Once one fails
    // even so the run has failed, and the rest stay out.
    Tools alone = tools;
    alone.one_thread = true;
    dupes::retry_alone(
        cands.size(), progress.short_of, progress.cancel,
        [&](size_t i) -> dupes::ShortOf& { return failures[i].short_of; },
        [&](size_t i) { one(i, alone); });
    std::vector<Video> out;
    for (size_t i = 0; i < cands.size(); ++i) {
        if (results[i]) {
            out.push_back(std::move(*results[i]));
        } else if (unreadable != nullptr && !failures[i].why.empty()) {
            unreadable->push_back(Unreadable{cands[i].path, std::move(failures[i].why)});
        }
    }
    return out;
}

uint32_t distance(const Video& a, const Video& b) {
    if (a.frames.empty() || a.frames.size() != b.frames.size())
        return std::numeric_limits<uint32_t>::max();
    uint64_t sum = 0;
    for (size_t k = 0; k < a.frames.size(); ++k)
        sum += simimages::distance(a.frames[k], b.frames[k]);
    return static_cast<uint32_t>(sum / a.frames.size());
}

bool similar(const Video& a, const Video& b, uint32_t threshold) {
    const double tolerance = std::max(2.0, 0.02 * std::max(a.duration, b.duration));
    // An undefined difference fails the comparison too.
    if (!(std::fabs(a.duration - b.duration) <= tolerance)) return false;
    return distance(a, b) <= threshold;
}

std::vector<std::vector<uint32_t>> group(const std::vector<Video>& videos, uint32_t threshold) {
    std::vector<uint32_t> order(videos.size());
    std::iota(order.begin(), order.end(), 0u);
    auto pixels = [&](uint32_t i) { return uint64_t{videos[i].width} * videos[i].height; };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (pixels(a) != pixels(b)) return pixels(a) > pixels(b);
        return videos[a].size > videos[b].size;
    });
    auto groups = simimages::cluster(order.size(), [&](uint32_t leader, uint32_t other) {
        return similar(videos[order[leader]], videos[order[other]], threshold);
    });
    for (auto& g : groups)
        for (auto& pos : g) pos = order[pos];
    auto total = [&](const std::vector<uint32_t>& g) {
        uint64_t sum = 0;
        for (uint32_t i : g) sum += videos[i].size;
        return sum;
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const auto& a, const auto& b) { return total(a) > total(b); });
    return groups;
}

}  // namespace qmk::simvideos
