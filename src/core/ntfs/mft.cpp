#include "core/ntfs/mft.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "core/common/workpool.hpp"
#include "platform/error.hpp"
#include "platform/pages.hpp"
#include "platform/sysinfo.hpp"

namespace qmk::mft {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string num(uint64_t v) { return std::to_string(v); }

/// The Windows code a message ends with; nothing for an error that carries none, as a 0 there
/// would only say so.
std::string code_note(uint32_t code) {
    return code != 0 ? "（Windows 錯誤碼 " + num(code) + "）" : std::string();
}

Error text_error(std::string text, ErrorKind kind = ErrorKind::Other, uint32_t code = 0) {
    return Error::of_kind(kind, std::move(text)).with_code(code);
}

Error eof_error() {
    return text_error("unexpected end of file", ErrorKind::Io, platform::HANDLE_EOF_CODE);
}

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

/// Reads exactly `buf.size()` bytes at `offset`, repeating positioned reads.
Status read_full(platform::VolumeFile& h, uint64_t offset, std::span<std::byte> buf) {
    size_t done = 0;
    while (done < buf.size()) {
        auto n = h.read_at(offset + done, buf.subspan(done));
        if (!n) return n.error();
        if (*n == 0) return eof_error();
        done += *n;
    }
    return {};
}

uint64_t run_bytes(const Run& r, uint64_t cluster) { return sat_mul(r.clusters, cluster); }

uint64_t disk_offset(const Run& r, uint64_t cluster) {
    // A negative cluster number is damage; it becomes an offset no read can reach.
    return *r.lcn < 0 ? ~0ull : sat_mul(static_cast<uint64_t>(*r.lcn), cluster);
}

uint64_t list_bytes(const std::vector<Run>& runs, uint64_t cluster) {
    uint64_t clusters = 0;
    for (const Run& r : runs) clusters = sat_add(clusters, r.clusters);
    return sat_mul(clusters, cluster);
}

/// The run holding byte `pos` of the table and the table byte where it starts.
const Run* run_at(const std::vector<Run>& runs, uint64_t cluster, uint64_t pos, uint64_t& start) {
    uint64_t at = 0;
    for (const Run& r : runs) {
        const uint64_t b = run_bytes(r, cluster);
        if (pos >= at && pos - at < b) {
            start = at;
            return &r;
        }
        at = sat_add(at, b);
    }
    return nullptr;
}

}  // namespace

Result<VolumeData> parse_boot_sector(Bytes b) {
    if (b.size() < 512) return Error::invalid_data("boot sector too short");
    static constexpr char OEM[] = "NTFS    ";
    for (size_t i = 0; i < 8; ++i)
        if (le::get8(b, 3 + i) != static_cast<uint8_t>(OEM[i]))
            return Error::invalid_data("no NTFS signature");
    if (le::get16(b, 510) != 0xAA55) return Error::invalid_data("no boot sector signature");
    VolumeData v;
    const uint64_t bps = le::get16(b, 0x0B);
    if (!is_pow2(bps) || bps < 256 || bps > 4096)
        return Error::invalid_data("bad bytes per sector " + num(bps));
    const uint8_t spc = le::get8(b, 0x0D);
    uint64_t cluster;
    if (spc == 0) return Error::invalid_data("bad sectors per cluster 0");
    if (spc <= 0x80) {
        if (!is_pow2(spc)) return Error::invalid_data("bad sectors per cluster " + num(spc));
        cluster = bps * spc;
    } else {
        const unsigned shift = 256u - spc;
        if (shift > 21) return Error::invalid_data("bad sectors per cluster " + num(spc));
        cluster = bps << shift;
    }
    if (cluster > MAX_CLUSTER_BYTES) return Error::invalid_data("cluster too large");
    const int8_t cpr = static_cast<int8_t>(le::get8(b, 0x40));
    uint64_t record;
    if (cpr > 0) {
        record = sat_mul(static_cast<uint64_t>(cpr), cluster);
    } else {
        const unsigned shift = static_cast<unsigned>(-static_cast<int>(cpr));
        if (shift < 8 || shift > 16) return Error::invalid_data("bad record size");
        record = uint64_t{1} << shift;
    }
    if (!is_pow2(record) || record < 256 || record > MAX_RECORD_BYTES)
        return Error::invalid_data("bad record size " + num(record));
    const uint64_t sectors = le::get64(b, 0x28);
    const uint64_t total = sat_mul(sectors, bps);
    if (sectors == 0 || total == ~0ull) return Error::invalid_data("bad sector count");
    const uint64_t lcn = le::get64(b, 0x30);
    if (lcn == 0 || lcn > total / cluster || sat_add(sat_mul(lcn, cluster), record) > total)
        return Error::invalid_data("$MFT cluster outside the volume");
    v.bytes_per_sector = static_cast<uint32_t>(bps);
    v.bytes_per_cluster = static_cast<uint32_t>(cluster);
    v.bytes_per_record = static_cast<uint32_t>(record);
    v.mft_start_lcn = static_cast<int64_t>(lcn);
    v.volume_bytes = total;
    return v;
}

uint64_t record0_valid_length(Bytes b) {
    using namespace attr_field;
    uint64_t valid = 0;
    bool found = false;
    for_each_attribute(b, [&](uint32_t type, Bytes a) {
        if (found || type != AT_DATA) return;
        if (le::get8(a, NON_RESIDENT) != 0 && le::get8(a, NAME_LENGTH) == 0 &&
            a.size() >= NON_RESIDENT_HEADER && le::get64(a, START_VCN) == 0) {
            valid = le::get64(a, VALID_SIZE);
            found = true;
        }
    });
    return valid;
}

std::string open_error_text(std::string_view drive, const Error& e) {
    std::string reason;
    switch (e.code) {
        case wincode::FILE_NOT_FOUND:
        case wincode::PATH_NOT_FOUND:
        case platform::INVALID_DRIVE_CODE:
            reason = "找不到這顆磁碟";
            break;
        case wincode::ACCESS_DENIED:
            reason = "需要系統管理員身分";
            break;
        case wincode::SHARING_VIOLATION:
            reason = "磁碟正被其他程式獨占使用";
            break;
        default:
            reason = platform::os_error_text(e);
    }
    return "無法開啟磁碟 " + std::string(drive.substr(0, 2)) + "：" + reason + code_note(e.code);
}

Result<platform::VolumeFile> open_volume(std::string_view d, bool unbuffered) {
    const bool letter =
        !d.empty() && ((d[0] >= 'A' && d[0] <= 'Z') || (d[0] >= 'a' && d[0] <= 'z'));
    if (d.size() < 2 || !letter || d[1] != ':')
        return text_error("「" + std::string(d) + "」不是本機磁碟代號", ErrorKind::InvalidInput,
                          wincode::INVALID_PARAMETER);
    auto entry = platform::find_volume(d[0]);
    if (!entry) {
        Error e = text_error("", ErrorKind::NotFound, platform::INVALID_DRIVE_CODE);
        e.message = open_error_text(d, e);
        return e;
    }
    auto h = platform::VolumeFile::open(entry->source, entry->offset, unbuffered);
    if (!h) {
        Error e = h.error();
        e.message = open_error_text(d, e);
        return e;
    }
    return std::move(*h);
}

Result<std::vector<std::byte>> read_at_aligned(platform::VolumeFile& h, uint64_t a, uint64_t o,
                                               uint64_t n) {
    if (a == 0) a = 512;
    // Every caller reads at most a record, an attribute list or a chunk.
    if (n > (uint64_t{1} << 31) || o > (~0ull >> 2))
        return text_error("read out of range", ErrorKind::InvalidInput, wincode::INVALID_PARAMETER);
    const uint64_t head = o % a;
    const uint64_t start = o - head;
    const uint64_t end = (o + n + a - 1) / a * a;
    const uint64_t span = end - start;
    platform::AlignedBuffer buf(static_cast<size_t>(std::max<uint64_t>(span, 4096)));
    if (auto st = read_full(h, start, buf.span().first(static_cast<size_t>(span))); !st)
        return st.error();
    return std::vector<std::byte>(buf.data() + head, buf.data() + head + n);
}

Result<VolumeData> volume_data(platform::VolumeFile& h) {
    auto boot = read_at_aligned(h, 4096, 0, 512);
    if (!boot) return boot.error();
    auto v = parse_boot_sector(*boot);
    if (!v) {
        Error e = v.error();
        e.code = wincode::INVALID_FUNCTION;  // what the volume-data query answers off NTFS
        return e;
    }
    if (h.size() != 0) v->volume_bytes = std::min(v->volume_bytes, h.size());
    auto rec = read_at_aligned(h, v->bytes_per_sector,
                               static_cast<uint64_t>(v->mft_start_lcn) * v->bytes_per_cluster,
                               v->bytes_per_record);
    if (!rec) return rec.error();
    // A damaged record 0 leaves the length unknown; opening the table reports it.
    if (check_fixups(*rec, v->bytes_per_sector) == nullptr) {
        const uint64_t vdl = record0_valid_length(*rec);
        v->mft_valid_data_length = static_cast<int64_t>(std::min<uint64_t>(vdl, INT64_MAX));
    }
    return v;
}

std::vector<Run> mft_run_list(std::vector<DataPiece> pieces, std::vector<std::string>& warnings) {
    std::stable_sort(pieces.begin(), pieces.end(), [](const DataPiece& a, const DataPiece& b) {
        return a.start_vcn < b.start_vcn;
    });
    std::vector<Run> runs;
    uint64_t expected = 0;
    for (DataPiece& p : pieces) {
        if (p.start_vcn != expected) {
            warnings.push_back("$MFT run list: piece starts at VCN " + num(p.start_vcn) +
                               ", expected " + num(expected));
            if (p.start_vcn < expected) continue;
            runs.push_back({std::nullopt, p.start_vcn - expected});
            expected = p.start_vcn;
        }
        for (const Run& r : p.runs) {
            runs.push_back(r);
            expected = sat_add(expected, r.clusters);
        }
    }
    return runs;
}

namespace {

/// The bytes of record 0's attribute list: read from its runs when it is not resident
/// (only its own length, and never more than NTFS allows).
Result<std::vector<std::byte>> attribute_list_of(platform::VolumeFile& h, const FileRecord& r0,
                                                 uint64_t ss, uint64_t cs) {
    if (r0.attr_list_runs.empty()) return r0.attr_list_bytes;
    std::vector<std::byte> list;
    const uint64_t want = std::min(r0.attr_list_size, MAX_ATTR_LIST_BYTES);
    for (const Run& run : r0.attr_list_runs) {
        if (list.size() >= want) break;
        const uint64_t take = std::min(run_bytes(run, cs), want - list.size());
        if (!run.lcn) {
            list.resize(list.size() + take);
            continue;
        }
        auto part = read_at_aligned(h, ss, disk_offset(run, cs), take);
        if (!part)
            return text_error("讀取 $MFT 的屬性清單失敗：" + part.error().message, ErrorKind::Io);
        list.insert(list.end(), part->begin(), part->end());
    }
    if (list.size() > want) list.resize(want);
    return list;
}

/// Adds to `pieces` the $DATA pieces of the extension records that record 0's attribute
/// list names, each record once; one outside the known runs or unreadable leaves a warning.
Status add_extension_pieces(platform::VolumeFile& h, const std::vector<std::byte>& list,
                            std::vector<DataPiece>& pieces, Geometry& g) {
    const uint64_t ss = g.sector_size, cs = g.cluster_size, rs = g.record_size;
    FileRecord ext;
    for (const AttrListEntry& e : parse_attribute_list(list)) {
        if (e.type != AT_DATA || e.named || e.record == 0) continue;
        auto& seen = g.rec0_extension_records;
        if (std::find(seen.begin(), seen.end(), e.record) != seen.end()) continue;
        seen.push_back(e.record);
        std::vector<std::string> ignored;
        const auto runs = mft_run_list(pieces, ignored);
        uint64_t run_start = 0;
        const uint64_t pos = sat_mul(e.record, rs);
        const Run* run = run_at(runs, cs, pos, run_start);
        if (!run || !run->lcn) {
            g.warnings.push_back("$MFT extension record " + num(e.record) +
                                 " lies outside the known runs");
            continue;
        }
        auto bytes = read_at_aligned(h, ss, sat_add(disk_offset(*run, cs), pos - run_start), rs);
        if (!bytes)
            return text_error("讀取 $MFT 延伸紀錄失敗：" + bytes.error().message, ErrorKind::Io);
        if (check_fixups(*bytes, ss) == nullptr && parse_attributes(*bytes, e.record, true, ext)) {
            for (auto& p : ext.data_pieces) pieces.push_back(std::move(p));
        } else {
            g.warnings.push_back("$MFT extension record " + num(e.record) + " could not be read");
        }
    }
    return {};
}

/// The table's valid data length made usable: the run list's bytes when record 0 gives
/// none, never past the volume's end; each change and a run list too short are warned of.
void settle_valid_length(Geometry& g, uint64_t volume_bytes) {
    if (g.valid_data_length == 0) {
        g.warnings.push_back("$MFT valid data length unknown, using the run list's " +
                             num(g.total_bytes) + " bytes");
        g.valid_data_length = g.total_bytes;
    }
    if (g.valid_data_length > volume_bytes) {
        // No more records than the volume could hold, whatever record 0 claims.
        g.warnings.push_back("$MFT valid data length " + num(g.valid_data_length) +
                             " exceeds the volume's " + num(volume_bytes) + " bytes");
        g.valid_data_length = volume_bytes;
    }
    if (g.total_bytes < g.valid_data_length)
        g.warnings.push_back("$MFT runs cover " + num(g.total_bytes) +
                             " bytes, valid data length is " + num(g.valid_data_length));
}

}  // namespace

Result<MftVolume> open_mft(std::string_view d) {
    // Only the drive names the volume ("D:\data" opens D:).
    auto h = open_volume(d.substr(0, 2), true);
    if (!h) return h.error();
    const std::string drive(d.substr(0, 2));
    auto vd = volume_data(*h);
    if (!vd)
        return text_error(drive + " 不是 NTFS 磁碟，或讀不到它的資訊" + code_note(vd.error().code),
                          ErrorKind::Unsupported, vd.error().code);
    if (vd->bytes_per_sector == 0 || vd->bytes_per_cluster == 0 || vd->bytes_per_record < 512)
        return text_error("磁碟資訊不合理", ErrorKind::InvalidData);
    const uint64_t ss = vd->bytes_per_sector, cs = vd->bytes_per_cluster, rs = vd->bytes_per_record;
    Geometry g;
    g.record_size = rs;
    g.cluster_size = cs;
    g.sector_size = ss;
    g.valid_data_length = static_cast<uint64_t>(vd->mft_valid_data_length);
    g.mft_start_lcn = static_cast<uint64_t>(vd->mft_start_lcn);

    auto rec0 = read_at_aligned(*h, ss, g.mft_start_lcn * cs, rs);
    if (!rec0) return text_error("讀取 $MFT 失敗：" + rec0.error().message, ErrorKind::Io);
    if (const char* err = check_fixups(*rec0, ss))
        return text_error(std::string("$MFT 紀錄 0：") + err, ErrorKind::InvalidData);
    FileRecord r0;
    if (!parse_attributes(*rec0, 0, true, r0))
        return text_error("無法解析 $MFT", ErrorKind::InvalidData);
    std::vector<DataPiece> pieces = r0.data_pieces;
    {
        std::vector<std::string> ignored;
        const auto runs0 = mft_run_list(pieces, ignored);
        g.rec0_runs = runs0.size();
        g.rec0_bytes = list_bytes(runs0, cs);
    }

    if (r0.flags & rflag::ATTRIBUTE_LIST) {
        g.rec0_attribute_list = true;
        auto list = attribute_list_of(*h, r0, ss, cs);
        if (!list) return list.error();
        if (Status st = add_extension_pieces(*h, *list, pieces, g); !st) return st.error();
    }

    std::vector<Run> runs = mft_run_list(std::move(pieces), g.warnings);
    g.total_runs = runs.size();
    g.total_bytes = list_bytes(runs, cs);
    settle_valid_length(g, vd->volume_bytes);

    MftVolume v;
    v.drive = drive;
    v.runs = std::move(runs);
    v.cluster_size = cs;
    v.record_size = rs;
    v.sector_size = ss;
    v.valid_data_length = g.valid_data_length;
    v.geometry = std::move(g);
    v.handle = std::move(*h);
    return v;
}

Result<std::vector<std::byte>> read_record(MftVolume& v, uint64_t r) {
    uint64_t start = 0;
    const uint64_t pos = sat_mul(r, v.record_size);
    const Run* run = run_at(v.runs, v.cluster_size, pos, start);
    if (!run || !run->lcn || pos == ~0ull)
        return text_error("record " + num(r) + " is outside $MFT", ErrorKind::NotFound);
    auto b =
        read_at_aligned(v.handle, v.sector_size,
                        sat_add(disk_offset(*run, v.cluster_size), pos - start), v.record_size);
    if (!b) return text_error(b.error().message, b.error().kind, b.error().code);
    return b;
}

std::pair<std::vector<Chunk>, uint64_t> split_chunks(const std::vector<Run>& runs, uint64_t c,
                                                     uint64_t rs, uint64_t v, uint64_t cb) {
    std::vector<Chunk> chunks;
    if (rs == 0) return {chunks, 0};
    const uint64_t piece = std::max<uint64_t>(cb / rs, 1) * rs;
    uint64_t f = 0;
    for (const Run& run : runs) {
        const uint64_t b = run_bytes(run, c);
        if (run.lcn) {
            uint64_t usable = f >= v ? 0 : std::min(b, v - f);
            usable -= usable % rs;
            const uint64_t base = disk_offset(run, c);
            for (uint64_t s = 0; s < usable && chunks.size() <= MAX_CHUNKS; s += piece)
                chunks.push_back({sat_add(base, s), std::min(piece, usable - s), (f + s) / rs});
        }
        if (chunks.size() > MAX_CHUNKS) break;
        f = sat_add(f, b);
    }
    // Record numbers are 32-bit in the table.
    return {chunks, std::min<uint64_t>(std::min(f, v) / rs, 0xFFFFFFFFull)};
}

namespace {

/// The merged table's room, made by the calling thread while the readers wait on their first
/// reads; a reader waits for it before parsing into the table.
class TableRoom {
  public:
    /// Lets the readers in; `ok` false when the room could not be made.
    void open(bool ok) {
        {
            std::lock_guard lock(m_);
            ok_ = ok;
            made_ = true;
        }
        made_fast_.store(true, std::memory_order_release);
        cv_.notify_all();
    }
    /// Waits until the room is made; false when it could not be.
    bool wait() {
        if (made_fast_.load(std::memory_order_acquire)) return ok_;
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return made_; });
        return ok_;
    }
    /// True once the room was tried and could not be made.
    bool failed() const { return made_fast_.load(std::memory_order_acquire) && !ok_; }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> made_fast_{false};
    bool made_ = false;
    bool ok_ = false;
};

/// Throws what kept readers from starting, as every command says a shortage: memory
/// (std::bad_alloc) when the system refused for want of it, else a thread (std::system_error,
/// "resource unavailable, try again").
[[noreturn]] void throw_shortage(const Error& e) {
    if (platform::for_want_of_memory(e)) throw std::bad_alloc();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            e.message);
}

/// How many readers a read asks for: `exactly` that many (a benchmark's figure is for its
/// count), or as many of them as the system starts, one at least. `started` tells how many ran.
struct Readers {
    uint64_t wanted = 1;
    bool exactly = false;
    uint64_t started = 0;
};

/// Runs `job(k, worker)` for every k below `count` on a pool of readers of its own ("mft-N"),
/// the lowest numbers first on every worker, and `meanwhile()` on the calling thread once the
/// jobs are queued. A job returns an error text to stop the jobs not yet started; the first
/// such text is returned (and the pool's own failure to start). Memory that runs out, in a job
/// or for the readers' threads, is thrown on the calling thread once every reader has stopped.
template <typename Job, typename Meanwhile>
std::optional<std::string> run_readers(uint64_t count, Readers& readers, const Job& job,
                                       const Meanwhile& meanwhile) {
    std::mutex m;
    std::optional<std::string> first;
    std::atomic<bool> failed{false};
    workpool::Pool<uint64_t> pool(
        [&](uint64_t&& k, unsigned worker) {
            if (failed.load(std::memory_order_relaxed)) return;
            std::optional<std::string> e;
            try {
                e = job(k, worker);
            } catch (const std::bad_alloc&) {
                // The pool hands it to `wait`; the jobs not yet started stop.
                failed.store(true, std::memory_order_relaxed);
                throw;
            } catch (...) {
                e = "reader thread panicked";
            }
            if (!e) return;
            std::lock_guard lock(m);
            if (!first) first = std::move(e);
            failed.store(true, std::memory_order_relaxed);
        },
        workpool::Options{"mft", false});
    const auto n = static_cast<size_t>(readers.wanted);
    if (Status st = pool.start_up_to(n); !st) {
        const Error& e = st.error();
        if (e.sys_errno == EAGAIN || platform::for_want_of_memory(e)) throw_shortage(e);
        return e.message;
    }
    readers.started = pool.size();
    // Judged while the readers started still hold their stacks, which is what the system
    // would not give the next one when memory ran short.
    if (readers.exactly && readers.started < n)
        throw_shortage(Error::io("cannot start the mft threads").with_errno(EAGAIN));
    try {
        // Each worker runs its newest job first: pushed from the highest down, it reads upwards.
        for (uint64_t k = count; k-- > 0;)
            pool.push(static_cast<unsigned>(k % readers.started), uint64_t{k});
    } catch (...) {
        // The jobs queued stop at once; those already running may wait for `meanwhile`.
        failed.store(true, std::memory_order_relaxed);
        meanwhile();
        try {
            pool.wait();
        } catch (...) {
            // what ran out first is already on its way
        }
        throw;
    }
    meanwhile();
    pool.wait();
    return first;
}

// What a reader takes beside its stack and its buffer: its chunks' names and links, the
// allocator's caches.
constexpr uint64_t HEAP_PER_READER = uint64_t{4} << 20;

/// Under a limit, keeps the allocator from making `readers` threads a heap each, but where an
/// eighth of the memory `left` holds each twice over (the address space it reserves to make
/// one): a reader's heap would take more than its stack and buffer together, and the readers
/// that made one would leave the table no room.
void share_heaps(uint64_t left, uint64_t readers) {
    const uint64_t heap_room = 2 * uint64_t{platform::thread_heap_bytes()};
    if (heap_room == 0) return;
    platform::limit_thread_heaps(
        static_cast<size_t>(1 + std::min<uint64_t>(left / 8 / heap_room, readers)));
}

/// The readers out of `wanted` that a limit on memory leaves room for, one at least: each takes
/// its thread's stack, its buffer of `buffer` bytes and a share of heap, within half of what is
/// left; the other half stays for the table and the tree built from it. Without a limit, all.
uint64_t readers_for_room(uint64_t wanted, uint64_t buffer) {
    const std::optional<uint64_t> left = platform::memory_left();
    if (!left) return wanted;
    share_heaps(*left, wanted);
    const uint64_t each = platform::thread_stack_bytes() + buffer + HEAP_PER_READER;
    return std::clamp<uint64_t>(*left / 2 / each, 1, std::max<uint64_t>(wanted, 1));
}

/// How one read of the table is cut: its chunks, the records they hold, the readers and
/// the buffer each reader needs for a chunk.
struct ReadPlan {
    std::vector<Chunk> chunks;
    uint64_t record_count = 0;
    uint64_t total = 0;  // bytes of all chunks
    uint64_t ss = 0;     // sector size, the unit of every read
    uint64_t nthreads = 0;
    uint64_t cap = 0;  // bytes of a reader's buffer
};

Result<ReadPlan> plan_read(const MftVolume& v, uint64_t threads, uint64_t mb) {
    ReadPlan p;
    auto split = split_chunks(v.runs, v.cluster_size, v.record_size, v.valid_data_length, mb << 20);
    p.chunks = std::move(split.first);
    p.record_count = split.second;
    if (p.chunks.size() >= MAX_CHUNKS) return text_error("$MFT 太分散", ErrorKind::Unsupported);
    uint64_t largest = 0;
    for (const Chunk& c : p.chunks) {
        p.total += c.bytes;
        largest = std::max(largest, c.bytes);
    }
    p.ss = v.sector_size ? v.sector_size : 512;
    p.cap = std::max<uint64_t>((largest + p.ss - 1) / p.ss * p.ss, 4096);
    p.nthreads = readers_for_room(
        threads == 0 ? 1 : std::min({threads, std::max<uint64_t>(p.chunks.size(), 1), MAX_THREADS}),
        p.cap);
    return p;
}

/// One read of the table by the plan's readers. The readers parse straight into the
/// table, each chunk into its own records' entries; the rest of each chunk (names, links,
/// extension records) waits in its slot for the merge.
class TableRead {
  public:
    TableRead(const MftVolume& v, const ReadPlan& plan, const ProgressFn& progress)
        : v_(v),
          plan_(plan),
          progress_(progress),
          threads_{plan.nthreads, false, 0},
          readers_(static_cast<size_t>(plan.nthreads)),
          results_(plan.chunks.size()),
          in_use_(plan.chunks.size(), 0) {}

    /// Reads and parses every chunk, then closes the readers; the error text of the first
    /// failure.
    std::optional<std::string> run() {
        std::optional<std::string> failed = open_reader(0);
        if (!failed)
            failed = run_readers(
                plan_.chunks.size(), threads_,
                [this](uint64_t k, unsigned worker) { return read_chunk(k, worker); },
                [this] { make_room(); });
        // A table with no room is memory that ran out, whatever the readers said then.
        if (room_.failed()) throw std::bad_alloc();
        if (!failed) readers_.clear();
        return failed;
    }

    /// The table with the chunks' names, links and extension records merged in.
    Result<MftRecords> merge(double read_ms, uint64_t chunk_mb) {
        const auto t1 = Clock::now();
        std::vector<NameLink> links;
        std::vector<ExtInfo> exts;
        uint64_t used = 0;
        m_.arenas.reserve(results_.size());
        for (size_t k = 0; k < results_.size(); ++k) {
            ChunkRecords& c = results_[k];
            m_.arenas.push_back(std::move(c.names));
            links.insert(links.end(), c.links.begin(), c.links.end());
            exts.insert(exts.end(), c.exts.begin(), c.exts.end());
            m_.torn += c.torn;
            used += in_use_[k];
            c = ChunkRecords{};
        }
        merge_names(m_, std::move(links), exts);
        // Every table holds at least its own record 0: one that yields none was not found (a
        // record 0 whose attributes cannot be walked, or whose data covers nothing), and
        // reading on would show an empty volume.
        if (used == 0)
            return text_error("$MFT 沒有讀出任何紀錄（紀錄 0 的資料屬性損壞或是空的）",
                              ErrorKind::InvalidData);
        m_.records = used;
        m_.read_ms = read_ms;
        m_.parse_ms = static_cast<double>(parse_ns_.load()) / 1e6;
        m_.merge_ms = ms_since(t1);
        m_.bytes_read = bytes_read_.load();
        m_.threads = threads_.started;
        m_.chunk_mb = chunk_mb;
        return std::move(m_);
    }

  private:
    // What each reader opens once: its own handle on the volume and a buffer for a chunk.
    struct Reader {
        platform::VolumeFile h;
        platform::AlignedBuffer buf;
        FileRecord scratch;
    };

    // A reader opens its handle with its first chunk; the first one before any, so that a
    // volume that cannot be opened fails the read even without chunks.
    std::optional<std::string> open_reader(unsigned worker) {
        auto h = open_volume(v_.drive, true);
        if (!h) return h.error().message;
        readers_[worker].emplace(Reader{
            std::move(*h), platform::AlignedBuffer(static_cast<size_t>(plan_.cap)), FileRecord{}});
        return std::nullopt;
    }

    std::optional<std::string> read_chunk(uint64_t k, unsigned worker) {
        std::optional<Reader>& r = readers_[worker];
        if (!r)
            if (auto e = open_reader(worker)) return e;
        const Chunk& c = plan_.chunks[k];
        const uint64_t ss = plan_.ss;
        const uint64_t want = std::min((c.bytes + ss - 1) / ss * ss, plan_.cap);
        if (auto st =
                read_full(r->h, c.disk_offset, r->buf.span().first(static_cast<size_t>(want)));
            !st)
            return "讀取 $MFT 失敗（位置 " + num(c.disk_offset) + "）：" + st.error().message;
        const uint64_t now = bytes_read_.fetch_add(c.bytes, std::memory_order_relaxed) + c.bytes;
        progress_(now, plan_.total);
        // `run` says why once every reader has stopped.
        if (!room_.wait()) return std::string("out of memory");
        const auto p0 = Clock::now();
        parse_into_table(k, *r);
        parse_ns_.fetch_add(
            static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - p0).count()),
            std::memory_order_relaxed);
        return std::nullopt;
    }

    /// Parses chunk `k`, read into the reader's buffer, into its records' table entries
    /// and its slot, and counts its records in use.
    void parse_into_table(uint64_t k, Reader& r) {
        const Chunk& c = plan_.chunks[k];
        const uint64_t record_count = plan_.record_count;
        const std::span<std::byte> raw = r.buf.span().first(static_cast<size_t>(c.bytes));
        const uint64_t n = c.bytes / v_.record_size;
        const uint64_t first = std::min(c.first_record, record_count);
        const uint64_t last = std::min(c.first_record + n, record_count);
        const std::span<RecordInfo> mine = std::span(m_.infos).subspan(
            static_cast<size_t>(first), static_cast<size_t>(last - first));
        ChunkRecords& cr = results_[k];
        if (mine.size() == n) {
            parse_chunk_into(raw, c.first_record, v_.record_size, plan_.ss,
                             static_cast<uint16_t>(k), r.scratch, mine, cr);
        } else {
            // Records past the table's end (its count is cut to 32 bits) are parsed for
            // their names but keep no entry.
            cr = parse_chunk(raw, c.first_record, v_.record_size, plan_.ss,
                             static_cast<uint16_t>(k), r.scratch);
            std::copy_n(cr.infos.begin(), mine.size(), mine.begin());
            cr.infos = {};
        }
        for (const RecordInfo& i : mine) in_use_[k] += (i.flags & rflag::IN_USE) ? 1 : 0;
    }

    // The table's room is made while the first chunks are on their way from the disk.
    void make_room() {
        bool ok = true;
        try {
            platform::reserve_large(m_.infos, static_cast<size_t>(plan_.record_count));
            m_.infos.resize(static_cast<size_t>(plan_.record_count));
        } catch (...) {
            ok = false;
        }
        room_.open(ok);
    }

    const MftVolume& v_;
    const ReadPlan& plan_;
    const ProgressFn& progress_;
    Readers threads_;  // as many of the plan's as the system starts
    std::vector<std::optional<Reader>> readers_;
    std::atomic<uint64_t> bytes_read_{0}, parse_ns_{0};
    MftRecords m_;
    std::vector<ChunkRecords> results_;
    std::vector<uint64_t> in_use_;
    TableRoom room_;
};

}  // namespace

Result<MftRecords> read_all_records(const MftVolume& v, uint64_t threads, uint64_t chunk_mb,
                                    const ProgressFn& progress) {
    const auto t0 = Clock::now();
    const uint64_t mb = std::min(std::max<uint64_t>(chunk_mb, 1), MAX_CHUNK_MB);
    auto plan = plan_read(v, threads, mb);
    if (!plan) return plan.error();
    TableRead read(v, *plan, progress);
    if (auto failed = read.run()) return text_error(*failed, ErrorKind::Io);
    return read.merge(ms_since(t0), chunk_mb);
}

// Why the read benchmark measures nothing on a file system that only reads through the
// page cache (tmpfs, some FUSE file systems): the figure would be memory speed.
constexpr std::string_view BUFFERED_ONLY =
    "檔案系統不接受無緩衝讀取，量到的會是記憶體快取 / the file system refuses unbuffered "
    "reads: this would measure the page cache, not the disk";

Result<std::pair<uint64_t, double>> read_bench(const std::vector<BenchTarget>& targets,
                                               uint64_t threads, uint64_t chunk_mb) {
    const uint64_t cb = std::min(std::max<uint64_t>(chunk_mb, 1), MAX_CHUNK_MB) << 20;
    struct Job {
        size_t target;
        uint64_t offset, length;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i < targets.size(); ++i) {
        const uint64_t end = sat_add(targets[i].offset, targets[i].length / 4096 * 4096);
        for (uint64_t o = targets[i].offset; o < end; o += std::min(cb, end - o))
            jobs.push_back({i, o, std::min(cb, end - o)});
    }
    Readers readers_wanted{std::min<uint64_t>(std::max<uint64_t>(threads, 1), MAX_THREADS), true};
    // Its figure is for the threads asked, so under a limit they run all or none; their heaps
    // are shared all the same.
    if (const std::optional<uint64_t> left = platform::memory_left())
        share_heaps(*left, readers_wanted.wanted);
    std::atomic<uint64_t> bytes{0};
    // What each reader opens once: every target, and a buffer for a job.
    struct Reader {
        std::vector<platform::VolumeFile> files;
        platform::AlignedBuffer buf;
    };
    std::vector<std::optional<Reader>> readers(static_cast<size_t>(readers_wanted.wanted));
    const auto t0 = Clock::now();
    // A reader opens every target with its first job; the first one before any, so that a
    // target that cannot be opened fails the bench even without jobs.
    auto open_reader = [&](unsigned worker) -> std::optional<std::string> {
        Reader fresh{{},
                     platform::AlignedBuffer(static_cast<size_t>(std::max<uint64_t>(cb, 4096)))};
        for (const auto& t : targets) {
            // "\\.\X:" is a whole volume, reached through the drive table like every drive.
            const bool volume =
                t.path.size() == 6 && t.path.starts_with("\\\\.\\") && t.path[5] == ':';
            auto f = volume ? open_volume(std::string_view(t.path).substr(4), true)
                            : platform::VolumeFile::open(t.path, 0, true);
            if (!f) {
                // The platform's message usually names the path already.
                const std::string& m = f.error().message;
                return m.starts_with(t.path) ? m : t.path + ": " + m;
            }
            if (!f->unbuffered()) return t.path + ": " + std::string(BUFFERED_ONLY);
            fresh.files.push_back(std::move(*f));
        }
        readers[worker].emplace(std::move(fresh));
        return std::nullopt;
    };
    auto read_job = [&](uint64_t k, unsigned worker) -> std::optional<std::string> {
        std::optional<Reader>& r = readers[worker];
        if (!r)
            if (auto e = open_reader(worker)) return e;
        const Job& j = jobs[k];
        auto st = read_full(r->files[j.target], j.offset,
                            r->buf.span().first(static_cast<size_t>(j.length)));
        if (!st) return st.error().message;
        bytes.fetch_add(j.length, std::memory_order_relaxed);
        return std::nullopt;
    };
    std::optional<std::string> failed = open_reader(0);
    if (!failed) failed = run_readers(jobs.size(), readers_wanted, read_job, [] {});
    if (failed) return text_error(*failed, ErrorKind::Io);
    // A read the file system rejected unbuffered went on through the page cache: the time
    // is then no disk speed.
    for (const auto& r : readers) {
        if (!r) continue;
        for (size_t i = 0; i < r->files.size(); ++i)
            if (!r->files[i].unbuffered())
                return text_error(targets[i].path + ": " + std::string(BUFFERED_ONLY),
                                  ErrorKind::Unsupported);
    }
    return std::pair<uint64_t, double>{bytes.load(), ms_since(t0) / 1000.0};
}

uint64_t default_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    return std::clamp<uint64_t>(n, 2, 8);
}

}  // namespace qmk::mft
