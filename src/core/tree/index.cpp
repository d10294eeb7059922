/*
 * Reads and writes saved index files. `encode` builds the 16-byte prefix, the header JSON and one
 * LZ4-packed body of length-prefixed sections; `decode`, `load` and `load_index_header` read them
 * back. Reading goes through a ByteReader: SpanReader over bytes already in memory, or
 * BufferedFileReader over an open file. `read_index_header` consumes the prefix and header, then
 * the remaining tail goes to `decode_body`, which splits the sections, rebuilds the Tree and
 * refuses it unless Tree::check passes. The file name is an FNV-1a hash of `root_key`, and `load`
 * compares `root_key` of the stored and requested roots.
 */
#include "core/tree/index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/common/datadir.hpp"
#include "core/common/json.hpp"
#include "core/common/le.hpp"
#include "core/common/lz4block.hpp"
#include "core/common/wtf8.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/fs.hpp"

namespace qmk::index {

// Node records, the size order and file references move between memory and file bytes by memcpy,
// so the in-memory layout must already be the file's little-endian one.
static_assert(std::endian::native == std::endian::little,
              "node records are copied as whole blocks");
// The node section is a plain array of Node, so any change to Node's size breaks this assertion
// and every saved file.
static_assert(sizeof(tree::Node) == NODE_RECORD_SIZE);
static_assert(MAX_BODY == lz4block::MAX_DATA);

namespace {

using tree::Node;
using tree::NONE;
using tree::Tree;

/// Windows code of the end-of-file error.
constexpr uint32_t HANDLE_EOF = 38;
/// The body field plus the largest block LZ4 can make of the largest body.
constexpr uint64_t MAX_TAIL = 4 + lz4block::max_block(MAX_BODY);
constexpr size_t SECTION_COUNT = 6;
// Position in this array is the key number that `set_field` switches on, and also the order of
// values in the array form of the header.
constexpr const char* KEYS[11] = {"root", "scannedAt", "files",       "dirs",   "bytes", "nodes",
                                  "usn",  "fileBytes", "reclaimable", "honest", "prev"};
/// Keys 0..5 are required; the rest default when missing.
constexpr size_t REQUIRED_KEYS = 6;

// Every fault in the prefix or header JSON gets this error, so a file of another format or version
// is told apart from a damaged body.
Error not_an_index() { return Error::invalid_data(std::string(NOT_AN_INDEX)); }

// Puts an optional reason after DAMAGED with ": ", so every body error begins with the same text.
Error damaged(std::string_view why = {}) {
    std::string msg(DAMAGED);
    if (!why.empty()) msg += ": " + std::string(why);
    return Error::invalid_data(std::move(msg));
}

// Carries the Windows end-of-file code, so callers can test the code instead of the message.
Error end_of_file() {
    Error e = damaged("the file ends early");
    e.code = HANDLE_EOF;
    return e;
}

/// The text hashed for the file name, and compared on load.
std::string root_key(std::string_view root) {
    std::string key;
    char sep;
    // Windows-style keys are lower-cased, so names that differ only by case map to one file; POSIX
    // keys keep their case. Trailing separators are then dropped: "C:\" and "c:" both give "c:",
    // "/data/" gives "/data", and "/" alone gives the empty key.
    if (pathstyle::of_root(root) == pathstyle::Style::Posix) {
        key.assign(root);
        sep = '/';
    } else {
        key = text::to_lower(root);
        sep = '\\';
    }
    while (!key.empty() && key.back() == sep) key.pop_back();
    return key;
}

// The 64-bit FNV-1a offset basis and prime, applied byte by byte.
uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// ---- header JSON ----

std::optional<uint64_t> as_u64(const nlohmann::json& j) {
    if (!j.is_number_unsigned()) return std::nullopt;  // negatives parse as signed
    return j.get<uint64_t>();
}

// Accepts any JSON integer that fits int64_t; an unsigned value above INT64_MAX and any
// floating-point number are refused.
std::optional<int64_t> as_i64(const nlohmann::json& j) {
    if (j.is_number_unsigned()) {
        uint64_t v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (j.is_number_integer()) return j.get<int64_t>();
    return std::nullopt;
}

// A null value clears the optional pair. Otherwise the value must be an array of exactly two, the
// first an unsigned integer and the second one that `second` accepts, or nothing is stored and
// false is returned.
template <typename B>
bool pair_of(const nlohmann::json& j, std::optional<std::pair<uint64_t, B>>& out,
             std::optional<B> (*second)(const nlohmann::json&)) {
    if (j.is_null()) {
        out.reset();
        return true;
    }
    if (!j.is_array() || j.size() != 2) return false;
    auto a = as_u64(j[0]);
    auto b = second(j[1]);
    if (!a || !b) return false;
    out = std::pair<uint64_t, B>(*a, *b);
    return true;
}

/// Stores value `j` of key number `k` into `h`; false when it has the wrong type.
bool set_field(Header& h, size_t k, const nlohmann::json& j) {
    // Cases are indexes into KEYS: 0 root, 6 usn, 8 reclaimable, 9 honest, 10 prev. The default
    // covers the plain unsigned fields 1..5 and 7.
    switch (k) {
        case 0:
            if (!j.is_string()) return false;
            h.root = j.get<std::string>();
            return true;
        case 6:
            return pair_of<int64_t>(j, h.usn, as_i64);
        case 8:
            if (j.is_null()) {
                h.reclaimable.reset();
                return true;
            }
            if (auto v = as_u64(j)) {
                h.reclaimable = *v;
                return true;
            }
            return false;
        case 9:
            if (!j.is_boolean()) return false;
            h.honest = j.get<bool>();
            return true;
        case 10:
            return pair_of<uint64_t>(j, h.prev, as_u64);
        default: {
            auto v = as_u64(j);
            if (!v) return false;
            // Indexed by key number; the null slots belong to keys 0 and 6, which the switch
            // handles before this point.
            uint64_t* fields[] = {nullptr,  &h.scanned_at, &h.files, &h.dirs,
                                  &h.bytes, &h.nodes,      nullptr,  &h.file_bytes};
            *fields[k] = *v;
            return true;
        }
    }
}

// ---- reading ----

class SpanReader final : public ByteReader {
  public:
    // Reads from a view it does not own, so the viewed bytes must outlive the reader; `rest()`
    // lets `decode` pass the tail on without copying.
    explicit SpanReader(std::string_view data) : data_(data) {}
    Result<size_t> read(char* buf, size_t n) override {
        n = std::min(n, data_.size() - pos_);
        if (n) std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::optional<uint64_t> bytes_left() const override { return data_.size() - pos_; }
    std::string_view rest() const { return data_.substr(pos_); }

  private:
    std::string_view data_;
    size_t pos_ = 0;
};

/// Reads a file through one buffer of BUFFER_SIZE bytes.
class BufferedFileReader final : public ByteReader {
  public:
    // The size is taken once, at construction, and `bytes_left` subtracts what was handed out, so
    // it counts from the start of the file.
    explicit BufferedFileReader(platform::ReadHandle& f) : f_(f) { size_ = f_.stamp().size; }
    Result<size_t> read(char* buf, size_t n) override {
        if (pos_ == len_) {
            // Large reads skip the buffer.
            if (n >= BUFFER_SIZE) return count(f_.read(as_bytes(buf, n)));
            // A small request refills the buffer; a zero-length read means end of file and is
            // passed on as 0.
            auto got = f_.read(as_bytes(buf_.data(), BUFFER_SIZE));
            if (!got) return got.error();
            pos_ = 0;
            len_ = *got;
            if (len_ == 0) return size_t{0};
        }
        n = std::min(n, len_ - pos_);
        std::memcpy(buf, buf_.data() + pos_, n);
        pos_ += n;
        consumed_ += n;
        return n;
    }
    // Unknown when the stamp gives no size; clamped at 0 if more was read than the stamp reported.
    std::optional<uint64_t> bytes_left() const override {
        if (!size_) return std::nullopt;
        return *size_ > consumed_ ? *size_ - consumed_ : 0;
    }

  private:
    Result<size_t> count(Result<size_t> got) {
        if (got) consumed_ += *got;
        return got;
    }
    static std::span<std::byte> as_bytes(char* p, size_t n) {
        return {reinterpret_cast<std::byte*>(p), n};
    }
    platform::ReadHandle& f_;
    std::vector<char> buf_ = std::vector<char>(BUFFER_SIZE);
    size_t pos_ = 0, len_ = 0;
    uint64_t consumed_ = 0;
    std::optional<uint64_t> size_;
};

/// Exactly `n` bytes, or the end-of-file error; nothing larger than the
/// source is allocated.
Result<std::string> read_exact(ByteReader& in, uint64_t n) {
    // A length larger than what the source still holds fails at once, before any allocation, so a
    // forged header length in a short file cannot request gigabytes.
    if (auto left = in.bytes_left(); left && *left < n) return end_of_file();
    std::string out;
    // Without a known size, the string grows 1 MiB at a time, so a false length allocates at most
    // about 1 MiB beyond what the source really delivers.
    constexpr uint64_t STEP = 1 << 20;
    while (out.size() < n) {
        const size_t old = out.size();
        out.resize(old + std::min<uint64_t>(n - old, STEP));
        size_t at = old;
        while (at < out.size()) {
            auto got = in.read(out.data() + at, out.size() - at);
            if (!got) return got.error();
            if (*got == 0) return end_of_file();
            at += *got;
        }
    }
    return out;
}

/// Everything left, refused as damaged once it passes `cap` bytes.
Result<std::string> read_rest(ByteReader& in, uint64_t cap) {
    std::string out;
    if (auto left = in.bytes_left()) {
        // With a known size, the cap is checked and the string reserved once; otherwise the cap is
        // checked as each chunk of BUFFER_SIZE bytes is appended.
        if (*left > cap) return damaged("the body is larger than this format allows");
        out.reserve(*left);
    }
    char buf[BUFFER_SIZE];
    for (;;) {
        auto got = in.read(buf, sizeof buf);
        if (!got) return got.error();
        if (*got == 0) break;
        if (out.size() + *got > cap) return damaged("the body is larger than this format allows");
        out.append(buf, *got);
    }
    return out;
}

/// The body's sections; damaged when one runs past the end or there are more than six.
Result<std::vector<std::string_view>> split_sections(std::string_view body) {
    std::vector<std::string_view> out;
    size_t at = 0;
    // Each section is a u64 little-endian length followed by its bytes. A length beyond the bytes
    // left fails, and a seventh section is refused before it is stored.
    while (body.size() - at >= 8) {
        const uint64_t len = le::get64(le::bytes_of(body), at);
        at += 8;
        if (len > body.size() - at) return damaged("a section runs past the end of the body");
        if (out.size() == SECTION_COUNT) return damaged();
        out.push_back(body.substr(at, len));
        at += len;
    }
    // Five sections are the layout without excluded ids; six are the full one.
    if (out.size() != 5 && out.size() != 6) return damaged();
    return out;
}

// Copies only whole elements of T; callers check divisibility first wherever a remainder means
// damage.
template <typename Array>
Array whole_values(std::string_view s) {
    using T = typename Array::value_type;
    Array v;
    v.resize(s.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
    return v;
}

/// The tree from the bytes after the header: u32 body length, then the LZ4 block.
Result<Tree> decode_body(std::string_view tail) {
    // Decoding is bounded by MAX_BODY. An LZ4 error keeps its kind, but its message is put after
    // DAMAGED.
    auto decoded = lz4block::decode(tail, {MAX_BODY, false});
    if (!decoded) {
        Error e = damaged(decoded.error().message);
        e.kind = decoded.error().kind;
        return e;
    }
    const std::string body = std::move(*decoded);

    auto sections = split_sections(body);
    if (!sections) return sections.error();
    const auto& s = *sections;
    // Sections 0, 2 and 4 hold fixed-size records of 48, 4 and 8 bytes, so a remainder means a
    // record was cut.
    if (s[0].size() % NODE_RECORD_SIZE != 0) return damaged("a node record is cut short");
    if (s[2].size() % 4 != 0) return damaged("the size order is cut short");
    if (s[4].size() % 8 != 0) return damaged("the file references are cut short");

    Tree t;
    t.nodes = whole_values<bigarray::Array<Node>>(s[0]);
    t.name_arena.assign(s[1]);
    t.order = whole_values<bigarray::Array<uint32_t>>(s[2]);
    t.type_exts.clear();
    // Extension texts that are not valid UTF-8 are dropped as a whole; the empty view still yields
    // one empty entry.
    const std::string_view exts = wtf8::is_valid_utf8(s[3]) ? s[3] : std::string_view();
    // Splits on "\n" and keeps empty pieces, so "\nmp3\ntxt" gives "", "mp3" and "txt", matching
    // the empty text at id 0.
    for (size_t at = 0;;) {
        const size_t nl = exts.find('\n', at);
        t.type_exts.emplace_back(exts.substr(at, nl == std::string_view::npos ? nl : nl - at));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    t.frns = whole_values<std::vector<uint64_t>>(s[4]);
    if (s.size() == 6) t.excluded = read_id_set(s[5]);
    // The stored size order is marked current, so Tree::check(true) validates it along with ids,
    // ranges, parents and names.
    t.generation = 1;
    t.order_valid = true;
    if (Status ok = t.check(true); !ok) return damaged(ok.error().message);
    return t;
}

// The tail is the body-length field plus the LZ4 block; MAX_TAIL bounds it before decoding.
Result<std::string> read_index_tail(ByteReader& in) { return read_rest(in, MAX_TAIL); }

}  // namespace

std::string index_dir() { return data_file("index"); }

std::string index_file_path(std::string_view folder, std::string_view root) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Hex digits are written from the last position back, so the hash's highest nibble comes first
    // and the name is always 16 digits, with leading zeros.
    uint64_t h = fnv1a64(root_key(root));
    std::string name(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) name[i] = HEX[h & 0xF];
    name += EXTENSION;
    return pathstyle::join(pathstyle::Style::Posix, folder, name);
}

std::unordered_set<uint32_t> read_id_set(std::string_view bytes) {
    std::unordered_set<uint32_t> out;
    out.reserve(bytes.size() / 4);
    for (size_t at = 0; bytes.size() - at >= 4; at += 4)
        out.insert(le::get32(le::bytes_of(bytes), at));
    return out;
}

// Values are written in KEYS order. Absent pairs and an absent reclaimable become JSON null, which
// `parse_header_json` reads back as empty.
std::string header_json(const Header& h) {
    auto pair_value = [](const auto& p) -> json::Value {
        if (!p) return nullptr;
        return json::Array{json::Value(p->first), json::Value(p->second)};
    };
    json::Value v = json::Value::object();
    v.set("root", h.root);
    v.set("scannedAt", h.scanned_at);
    v.set("files", h.files);
    v.set("dirs", h.dirs);
    v.set("bytes", h.bytes);
    v.set("nodes", h.nodes);
    v.set("usn", pair_value(h.usn));
    v.set("fileBytes", h.file_bytes);
    v.set("reclaimable", h.reclaimable ? json::Value(*h.reclaimable) : json::Value(nullptr));
    v.set("honest", h.honest);
    v.set("prev", pair_value(h.prev));
    return json::write(v, false);
}

// Any parse failure, missing required key or wrongly typed value gives the not-an-index error;
// unknown object keys are ignored.
Result<Header> parse_header_json(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return not_an_index();
    const nlohmann::json& j = *parsed;
    Header h;
    if (j.is_object()) {
        for (size_t k = 0; k < std::size(KEYS); ++k) {
            auto it = j.find(KEYS[k]);
            if (it == j.end()) {
                if (k < REQUIRED_KEYS) return not_an_index();
                continue;
            }
            if (!set_field(h, k, *it)) return not_an_index();
        }
    } else if (j.is_array()) {
        // The array form takes 6 to 11 values by position; when it is shorter, the later fields
        // keep their defaults.
        if (j.size() < REQUIRED_KEYS || j.size() > std::size(KEYS)) return not_an_index();
        for (size_t k = 0; k < j.size(); ++k) {
            if (!set_field(h, k, j[k])) return not_an_index();
        }
    } else {
        return not_an_index();
    }
    return h;
}

Result<Header> read_index_header(ByteReader& in) {
    // The prefix holds four magic bytes, then the version, the node record size and the header
    // length, each a little-endian u32.
    auto prefix = read_exact(in, 16);
    if (!prefix) return prefix.error();
    const le::Bytes p = le::bytes_of(*prefix);
    if (std::memcmp(prefix->data(), MAGIC, 4) != 0 || le::get32(p, 4) != VERSION ||
        le::get32(p, 8) != NODE_RECORD_SIZE)
        return not_an_index();
    // The header may claim up to 4 GiB, but `read_exact` refuses a length beyond the bytes left
    // when the size is known.
    auto text = read_exact(in, le::get32(p, 12));
    if (!text) return text.error();
    return parse_header_json(*text);
}

// The handle is owned by this call and goes away when it returns; only the prefix and header are
// read.
Result<Header> load_index_header(platform::ReadHandle file) {
    BufferedFileReader in(file);
    return read_index_header(in);
}

// Unlike `load`, the tail here is neither copied nor capped; `lz4block::decode` limits the decoded
// size to MAX_BODY.
Result<Loaded> decode(std::string_view file) {
    SpanReader in(file);
    auto h = read_index_header(in);
    if (!h) return h.error();
    auto t = decode_body(in.rest());
    if (!t) return t.error();
    return Loaded{std::move(*h), std::move(*t)};
}

// The root must be UTF-8 and the tree must pass the same check a load applies, so any file written
// here can be loaded again.
Result<std::string> encode(const Tree& t, const Header& h) {
    if (!wtf8::is_valid_utf8(h.root))
        return Error::invalid_input("the root path of an index header must be UTF-8 text");
    if (Status ok = t.check(true); !ok)
        return Error::invalid_input("the tree cannot be saved: " + ok.error().message);
    // The file's size order is read back as current: an order left stale by edits is
    // written as the tree's order now.
    bigarray::Array<uint32_t> fresh_order;
    // The size order is rebuilt when it is marked stale or its length differs from the node count;
    // otherwise the stored one is written as is.
    if (!t.order_valid || t.order.size() != t.nodes.size()) fresh_order = t.size_order();
    const bigarray::Array<uint32_t>& order = fresh_order.empty() ? t.order : fresh_order;
    const std::string header = header_json(h);
    if (header.size() > MAX_HEADER)
        return Error::invalid_input("the index header is 4 GiB or larger");

    // Section 4: the extension texts joined with "\n".
    std::string exts;
    for (size_t i = 0; i < t.type_exts.size(); ++i) {
        if (i) exts += '\n';
        exts += t.type_exts[i];
    }
    // Sorted so the same set always gives the same bytes, whatever the unordered_set's iteration
    // order.
    std::vector<uint32_t> excluded(t.excluded.begin(), t.excluded.end());
    std::sort(excluded.begin(), excluded.end());

    // For example, 1000 nodes, a 20000-byte arena, 30 bytes of extensions, 1000 references and 2
    // excluded ids give 48 + 48000 + 20000 + 4000 + 30 + 8000 + 8 = 80086 bytes.
    const uint64_t n = t.nodes.size();
    const uint64_t body_len = SECTION_COUNT * 8 + n * NODE_RECORD_SIZE + t.name_arena.size() +
                              n * 4 + exts.size() + t.frns.size() * 8 + excluded.size() * 4;
    if (body_len > MAX_BODY)
        return Error::invalid_input("the tree is too large for one index file (body of " +
                                    std::to_string(body_len) + " bytes, at most " +
                                    std::to_string(MAX_BODY) + ")");

    std::string body;
    // The 52 bytes per node are its 48-byte record plus its 4-byte entry in the size order; 64
    // covers the six length fields.
    body.reserve(64 + t.name_arena.size() + 52 * n + exts.size() + t.frns.size() * 8 +
                 excluded.size() * 4);
    // Writes each section as its u64 length followed by its raw bytes, the form `split_sections`
    // reads.
    auto section = [&body](const void* data, size_t bytes) {
        le::put64(body, bytes);
        body.append(static_cast<const char*>(data), bytes);
    };
    section(t.nodes.data(), t.nodes.size() * sizeof(Node));
    section(t.name_arena.data(), t.name_arena.size());
    section(order.data(), order.size() * 4);
    section(exts.data(), exts.size());
    section(t.frns.data(), t.frns.size() * 8);
    section(excluded.data(), excluded.size() * 4);

    std::string out;
    out.reserve(20 + header.size() + body.size() / 2);
    out.append(MAGIC, 4);
    le::put32(out, VERSION);
    le::put32(out, NODE_RECORD_SIZE);
    // The cast cannot lose bits, because the header was checked against MAX_HEADER above.
    le::put32(out, static_cast<uint32_t>(header.size()));
    out += header;
    // Appends the u32 body length and the compressed block that `decode_body` reads back.
    if (Status packed = lz4block::append(out, body); !packed) return packed.error();
    return out;
}

// Encoding comes first, so a tree or header that cannot be saved creates no folder. The returned
// size is the file's size on disk after the atomic write.
Result<Saved> save(const std::string& folder, const Tree& t, const Header& h) {
    auto bytes = encode(t, h);
    if (!bytes) return bytes.error();
    if (auto made = platform::create_dirs(folder); !made) return made.error();
    std::string path = index_file_path(folder, h.root);
    if (auto written = platform::write_file_atomic(path, *bytes); !written) return written.error();
    auto info = platform::stat_path(path, true);
    if (!info) return info.error();
    return Saved{std::move(path), info->size};
}

Result<Loaded> load(const std::string& folder, std::string_view root) {
    const std::string path = index_file_path(folder, root);
    auto file = platform::ReadHandle::open(path);
    if (!file) return file.error();
    BufferedFileReader in(*file);
    auto h = read_index_header(in);
    if (!h) return h.error();
    // Roots that share a file name (case on a case-sensitive file system,
    // or a hash collision) must not stand in for each other.
    if (root_key(h->root) != root_key(root)) {
        // Reported as NotFound, the same as having no file, so the caller sees no index for this
        // root.
        Error e = Error::not_found("no saved index for " + std::string(root) + " in " + path);
        return e;
    }
    // The body is read and decoded only after the root matches.
    auto tail = read_index_tail(in);
    if (!tail) return tail.error();
    auto t = decode_body(*tail);
    if (!t) return t.error();
    return Loaded{std::move(*h), std::move(*t)};
}

}  // namespace qmk::index
