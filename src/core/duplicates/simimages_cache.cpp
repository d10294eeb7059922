// The picture hash cache "image-hash-cache.json" and the parallel hashing run.
//
// File: {"map":{key:[size,mtime,width,height,[h,v]],...},"seg":{key:[[h,v],[h,v],[h,v],[h,v]],...}}
// in one compact line. Readers also take the members in the other order, skip other members,
// and take a two-element array [map, seg]; anything else (a duplicate key, text after the value,
// a number that does not fit its field) reads as an empty cache.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <nlohmann/json.hpp>

#include "core/common/datadir.hpp"
#include "core/common/json.hpp"
#include "core/duplicates/simcache.hpp"
#include "core/duplicates/simimages.hpp"
#include "platform/fs.hpp"

namespace qmk::simimages {

namespace {

using simcache::Json;
using simcache::read_u32;
using simcache::read_u64;

bool read_pair(const Json& j, HashPair& out) {
    return j.is_array() && j.size() == 2 && read_u64(j[0], out.h) && read_u64(j[1], out.v);
}

bool read_map(const Json& j, std::map<std::string, ImageEntry>& out) {
    if (!j.is_object()) return false;
    for (const auto& [key, v] : j.items()) {
        ImageEntry e;
        if (!v.is_array() || v.size() != 5 || !read_u64(v[0], e.size) || !read_u32(v[1], e.mtime) ||
            !read_u32(v[2], e.width) || !read_u32(v[3], e.height) || !read_pair(v[4], e.hash))
            return false;
        out.insert_or_assign(key, e);
    }
    return true;
}

bool read_seg(const Json& j, std::map<std::string, Strips>& out) {
    if (!j.is_object()) return false;
    for (const auto& [key, v] : j.items()) {
        Strips s;
        if (!v.is_array() || v.size() != 4) return false;
        for (size_t k = 0; k < 4; ++k)
            if (!read_pair(v[k], s[k])) return false;
        out.insert_or_assign(key, s);
    }
    return true;
}

void put_pair(std::string& out, const HashPair& p) {
    out += '[';
    out += std::to_string(p.h);
    out += ',';
    out += std::to_string(p.v);
    out += ']';
}

Image image_of(const dupes::Candidate& c, uint32_t width, uint32_t height, const HashPair& hash,
               std::optional<Strips> segs) {
    Image im;
    im.segs = segs;
    im.path = c.path;
    im.size = c.size;
    im.hash = hash;
    im.id = c.id;
    im.mtime = c.mtime;
    im.width = width;
    im.height = height;
    return im;
}

}  // namespace

std::string Cache::file() { return data_file("image-hash-cache.json"); }

std::string Cache::key(std::string_view path) { return dupes::HashCache::key_path(path); }

Cache Cache::load(const std::string& path) { return parse(simcache::read(path)); }

Cache Cache::parse(std::string_view text) {
    const auto doc = simcache::members(text, {"map", "seg"});
    if (!doc) return {};
    Cache c;
    if (!read_map((*doc)[0], c.map) || !read_seg((*doc)[1], c.seg)) return {};
    return c;
}

std::string Cache::text() const {
    std::string out = "{\"map\":{";
    bool first = true;
    for (const auto& [key, e] : map) {
        if (!first) out += ',';
        first = false;
        out += json::quote(key);
        out += ":[";
        out += std::to_string(e.size);
        out += ',';
        out += std::to_string(e.mtime);
        out += ',';
        out += std::to_string(e.width);
        out += ',';
        out += std::to_string(e.height);
        out += ',';
        put_pair(out, e.hash);
        out += ']';
    }
    out += "},\"seg\":{";
    first = true;
    for (const auto& [key, s] : seg) {
        if (!first) out += ',';
        first = false;
        out += json::quote(key);
        out += ":[";
        for (size_t k = 0; k < s.size(); ++k) {
            if (k != 0) out += ',';
            put_pair(out, s[k]);
        }
        out += ']';
    }
    out += "}}";
    return out;
}

Status Cache::save(const std::string& path) const { return simcache::save(path, text()); }

std::optional<Image> hash_one(const dupes::Candidate& c, Progress& progress, SharedCache& shared,
                              picture::Budget& budget, dupes::ShortOf* short_by) {
    if (progress.cancel.load()) return std::nullopt;
    // A name shown with U+FFFD may read like another one: such a picture does without the cache.
    const std::string key = c.exact ? Cache::key(c.path) : std::string();
    if (c.exact) {
        std::unique_lock<std::mutex> lock(shared.lock);
        const Cache& cache = shared.cache;
        auto it = cache.map.find(key);
        if (it != cache.map.end() && it->second.size == c.size && it->second.mtime == c.mtime) {
            const ImageEntry e = it->second;
            auto s = cache.seg.find(key);
            const bool have_segs = s != cache.seg.end();
            if (!is_long(e.width, e.height) || have_segs) {
                std::optional<Strips> segs;
                if (have_segs) segs = s->second;
                lock.unlock();
                progress.cache_hits.fetch_add(1);
                progress.done.fetch_add(1);
                return image_of(c, e.width, e.height, e.hash, segs);
            }
        }
    }

    platform::FileStamp stamp;
    uint32_t width = 0, height = 0;
    HashPair hash;
    std::optional<Strips> segs;
    {
        auto pic = picture::decode_file(c.native, picture::PICTURE_LIMIT, &stamp, &budget);
        if (!pic && short_by != nullptr) {
            *short_by = dupes::short_of(pic.error());
            if (*short_by != dupes::ShortOf::Nothing) return std::nullopt;
        }
        progress.read_bytes.fetch_add(c.size);
        if (!pic) {
            progress.done.fetch_add(1);
            return std::nullopt;
        }
        width = pic->width();
        height = pic->height();
        if (is_long(width, height)) segs = segment_hashes(*pic);
        hash = dhash9(*pic);
    }

    // Stored only under a key that describes what was decoded: the file as scanned, and not
    // written in a second this run has seen (a later write in that second would keep the key).
    if (c.exact && dupes::same_as_scanned(stamp, c) &&
        dupes::settled(stamp.mtime, shared.started)) {
        std::lock_guard<std::mutex> lock(shared.lock);
        shared.cache.map.insert_or_assign(key, ImageEntry{c.size, c.mtime, width, height, hash});
        if (segs) shared.cache.seg.insert_or_assign(key, *segs);
    }
    progress.done.fetch_add(1);
    return image_of(c, width, height, hash, segs);
}

std::vector<Image> hash_all(std::vector<dupes::Candidate> cands, Cache& cache, Progress& progress,
                            picture::Budget& budget) {
    progress.total.store(cands.size());
    SharedCache shared{{}, cache, dupes::now_seconds()};
    std::vector<std::optional<Image>> results(cands.size());
    std::vector<char> ran(cands.size(), 0);
    // What ran out for each picture that could not be opened or read for want of a resource.
    std::vector<dupes::ShortOf> again(cands.size(), dupes::ShortOf::Nothing);
    auto one = [&](size_t i) {
        dupes::ShortOf short_by = dupes::ShortOf::Nothing;
        try {
            results[i] = hash_one(cands[i], progress, shared, budget, &short_by);
        } catch (...) {
            results[i].reset();  // out of memory: this picture is left out
        }
        again[i] = short_by;
        ran[i] = 1;
    };
    // A worker waiting for room in the budget holds none: decoding and hashing start no pool
    // work of their own, so a worker holding a picture never takes up another one meanwhile.
    try {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, cands.size(), 1),
                          [&](const tbb::blocked_range<size_t>& r) {
                              for (size_t i = r.begin(); i != r.end(); ++i) one(i);
                          });
    } catch (...) {
        // The pool could not take the work: what it did not run runs here.
        for (size_t i = 0; i < cands.size(); ++i)
            if (!ran[i]) one(i);
    }
    // Pictures the workers could not open for want of descriptors, opened while no other is.
    // Once one fails alone the search has failed: the rest stay out.
    dupes::retry_alone(
        cands.size(), progress.short_of, progress.cancel,
        [&](size_t i) -> dupes::ShortOf& { return again[i]; }, one);
    std::vector<Image> out;
    for (auto& r : results)
        if (r) out.push_back(std::move(*r));
    return out;
}

}  // namespace qmk::simimages
