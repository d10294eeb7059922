// Test-only tool: gives an NTFS image a change journal and appends records to
// it, because no Linux driver writes one. Built only with the tests, linked
// against Debian's libntfs-3g; never part of the product.
//
//   usn_writer init IMAGE HOLE_BYTES JOURNAL_ID [PAD_FILES]
//       first adds PAD_FILES empty files "$Pad0000"... to $Extend (so that its
//       name index grows out of its root into index blocks), then creates
//       $Extend\$UsnJrnl with "$Max" (32 bytes: maximum size,
//       allocation delta, journal id, lowest valid USN 0) and an empty sparse
//       "$J" of HOLE_BYTES, so the next USN is HOLE_BYTES.
//   usn_writer append IMAGE < LINES
//       appends one USN_RECORD_V2 per line "FILE PARENT REASON ATTRIBUTES NAME"
//       (numbers in C notation, the name is the rest of the line, UTF-8);
//       the line "damaged" appends a record with an impossible length and
//       continues on the next page. Records never cross a 4 KiB page.
//   usn_writer position IMAGE
//       prints the journal id and the next USN.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

namespace {

constexpr size_t PAGE = 4096;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "usn_writer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

/// UTF-16 of a UTF-8 text through libntfs-3g (which allocates the result).
std::vector<ntfschar> to_ucs(const std::string& s) {
    ntfschar* out = nullptr;  // must be null so that the library allocates
    const int n = ntfs_mbstoucs(s.c_str(), &out);
    if (n < 0) die("bad name " + s);
    std::vector<ntfschar> v(out, out + n);
    free(out);
    return v;
}

void put(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

int64_t filetime_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns / 100 + 116444736000000000ll;
}

struct Journal {
    ntfs_volume* vol = nullptr;
    ntfs_inode* ext = nullptr;
    ntfs_inode* ni = nullptr;
    ntfs_attr* j = nullptr;
};

Journal open_journal(const char* image) {
    Journal jr;
    jr.vol = ntfs_mount(image, NTFS_MNT_NONE);
    if (!jr.vol) die("mount");
    jr.ext = ntfs_inode_open(jr.vol, FILE_Extend);
    if (!jr.ext) die("open $Extend");
    auto name = to_ucs("$UsnJrnl");
    const u64 ref = ntfs_inode_lookup_by_name(jr.ext, name.data(), static_cast<int>(name.size()));
    if (ref == static_cast<u64>(-1)) die("no $UsnJrnl");
    jr.ni = ntfs_inode_open(jr.vol, MREF(ref));
    if (!jr.ni) die("open $UsnJrnl");
    auto jname = to_ucs("$J");
    jr.j = ntfs_attr_open(jr.ni, AT_DATA, jname.data(), static_cast<u32>(jname.size()));
    if (!jr.j) die("open $J");
    return jr;
}

void close_journal(Journal& jr) {
    ntfs_attr_close(jr.j);
    if (ntfs_inode_close(jr.ni) || ntfs_inode_close(jr.ext)) die("close");
    if (ntfs_umount(jr.vol, FALSE)) die("unmount");
}

int init(const char* image, uint64_t hole, uint64_t id, uint64_t pad) {
    ntfs_volume* vol = ntfs_mount(image, NTFS_MNT_NONE);
    if (!vol) die("mount");
    ntfs_inode* ext = ntfs_inode_open(vol, FILE_Extend);
    if (!ext) die("open $Extend");
    for (uint64_t i = 0; i < pad; ++i) {
        char pname[16];
        std::snprintf(pname, sizeof pname, "$Pad%04u", static_cast<unsigned>(i));
        auto u = to_ucs(pname);
        ntfs_inode* p =
            ntfs_create(ext, const_cpu_to_le32(0), u.data(), static_cast<u8>(u.size()), S_IFREG);
        if (!p || ntfs_inode_close(p)) die("create pad file");
    }
    auto name = to_ucs("$UsnJrnl");
    ntfs_inode* ni =
        ntfs_create(ext, const_cpu_to_le32(0), name.data(), static_cast<u8>(name.size()), S_IFREG);
    if (!ni) die("create $UsnJrnl");
    std::vector<uint8_t> max_bytes(32, 0);
    put(max_bytes, 0, 32ull << 20, 8);
    put(max_bytes, 8, 4ull << 20, 8);
    put(max_bytes, 16, id, 8);
    auto mname = to_ucs("$Max");
    if (ntfs_attr_add(ni, AT_DATA, mname.data(), static_cast<u8>(mname.size()), max_bytes.data(),
                      32))
        die("add $Max");
    auto jname = to_ucs("$J");
    if (ntfs_attr_add(ni, AT_DATA, jname.data(), static_cast<u8>(jname.size()), nullptr, 0))
        die("add $J");
    ntfs_attr* j = ntfs_attr_open(ni, AT_DATA, jname.data(), static_cast<u32>(jname.size()));
    if (!j) die("open $J");
    if (hole && ntfs_attr_truncate(j, static_cast<s64>(hole))) die("truncate $J");
    ntfs_attr_close(j);
    if (ntfs_inode_close(ni) || ntfs_inode_close(ext)) die("close");
    if (ntfs_umount(vol, FALSE)) die("unmount");
    return 0;
}

int append(const char* image) {
    Journal jr = open_journal(image);
    uint64_t pos = static_cast<uint64_t>(jr.j->data_size);
    std::vector<uint8_t> out;
    const uint64_t start = pos;
    auto pad_to_page = [&] {
        while (pos % PAGE) {
            out.push_back(0);
            ++pos;
        }
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line == "damaged") {
            std::vector<uint8_t> rec(64, 0xAB);
            put(rec, 0, 20, 4);  // shorter than any record can be
            if (pos % PAGE + rec.size() > PAGE) pad_to_page();
            out.insert(out.end(), rec.begin(), rec.end());
            pos += rec.size();
            pad_to_page();
            continue;
        }
        std::istringstream in(line);
        std::string f, p, r, a;
        in >> f >> p >> r >> a;
        std::string name;
        std::getline(in, name);
        if (!name.empty() && name[0] == ' ') name.erase(0, 1);
        if (name.empty()) die("line without a name: " + line);
        const auto units = to_ucs(name);
        const size_t len = (60 + 2 * units.size() + 7) / 8 * 8;
        if (pos % PAGE + len > PAGE) pad_to_page();
        std::vector<uint8_t> rec(len, 0);
        put(rec, 0, len, 4);
        put(rec, 4, 2, 2);
        put(rec, 8, std::strtoull(f.c_str(), nullptr, 0), 8);
        put(rec, 16, std::strtoull(p.c_str(), nullptr, 0), 8);
        put(rec, 24, pos, 8);
        put(rec, 32, static_cast<uint64_t>(filetime_now()), 8);
        put(rec, 40, std::strtoull(r.c_str(), nullptr, 0), 4);
        put(rec, 52, std::strtoull(a.c_str(), nullptr, 0), 4);
        put(rec, 56, 2 * units.size(), 2);
        put(rec, 58, 60, 2);
        for (size_t i = 0; i < units.size(); ++i) put(rec, 60 + 2 * i, le16_to_cpu(units[i]), 2);
        out.insert(out.end(), rec.begin(), rec.end());
        pos += len;
    }
    if (!out.empty() &&
        ntfs_attr_pwrite(jr.j, static_cast<s64>(start), static_cast<s64>(out.size()), out.data()) !=
            static_cast<s64>(out.size()))
        die("write $J");
    close_journal(jr);
    return 0;
}

int position(const char* image) {
    Journal jr = open_journal(image);
    auto mname = to_ucs("$Max");
    ntfs_attr* m = ntfs_attr_open(jr.ni, AT_DATA, mname.data(), static_cast<u32>(mname.size()));
    if (!m) die("open $Max");
    uint8_t max_bytes[32] = {};
    if (ntfs_attr_pread(m, 0, 32, max_bytes) != 32) die("read $Max");
    ntfs_attr_close(m);
    uint64_t id = 0;
    std::memcpy(&id, max_bytes + 16, 8);
    std::printf("%llu %lld\n", static_cast<unsigned long long>(id),
                static_cast<long long>(jr.j->data_size));
    close_journal(jr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "init" && (argc == 5 || argc == 6))
        return init(argv[2], std::strtoull(argv[3], nullptr, 0), std::strtoull(argv[4], nullptr, 0),
                    argc == 6 ? std::strtoull(argv[5], nullptr, 0) : 0);
    if (cmd == "append" && argc == 3) return append(argv[2]);
    if (cmd == "position" && argc == 3) return position(argv[2]);
    std::fprintf(stderr,
                 "usage: usn_writer init IMAGE HOLE_BYTES JOURNAL_ID [PAD_FILES] | append IMAGE | "
                 "position IMAGE\n");
    return 2;
}
