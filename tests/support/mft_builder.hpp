// Hand-built NTFS FILE records and tiny volumes for the reader's unit tests:
// the shapes that real tools never write (a resident attribute list, $DATA
// starting in an extension record, torn and malformed records) are easiest to
// make byte by byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qmk::testing {

inline void put_le(std::vector<std::byte>& b, size_t off, uint64_t v, size_t width) {
    if (b.size() < off + width) b.resize(off + width);
    for (size_t i = 0; i < width; ++i) b[off + i] = std::byte(static_cast<uint8_t>(v >> (8 * i)));
}

inline std::vector<std::byte> bytes_of(std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int x : v) out.push_back(std::byte(static_cast<uint8_t>(x)));
    return out;
}

/// FILETIME of Unix seconds.
inline uint64_t filetime(uint64_t unix_seconds) {
    return (unix_seconds + 11644473600ull) * 10000000ull;
}

/// Builds one FILE record attribute by attribute; `finish` writes the end
/// marker, the bytes in use and the update-sequence protection.
class RecordBuilder {
  public:
    explicit RecordBuilder(size_t record_size = 1024, uint16_t flags = 1, uint64_t base = 0,
                           uint16_t links = 1, size_t sector = 512)
        : rs_(record_size), sector_(sector) {
        b_.assign(rs_, std::byte{0});
        std::memcpy(b_.data(), "FILE", 4);
        const size_t count = rs_ / sector_ + 1;
        put_le(b_, 4, 48, 2);     // update sequence array offset
        put_le(b_, 6, count, 2);  // its entries
        put_le(b_, 16, 1, 2);     // sequence number
        put_le(b_, 18, links, 2);
        first_ = (48 + 2 * count + 7) / 8 * 8;
        put_le(b_, 20, first_, 2);
        put_le(b_, 22, flags, 2);
        put_le(b_, 28, rs_, 4);
        put_le(b_, 32, base, 8);
        p_ = first_;
    }

    /// A resident attribute with an optional name (UTF-16 units).
    RecordBuilder& resident(uint32_t type, const std::vector<std::byte>& value,
                            const std::u16string& name = u"") {
        const size_t name_off = 24;
        const size_t voff = (name_off + 2 * name.size() + 7) / 8 * 8;
        const size_t len = (voff + value.size() + 7) / 8 * 8;
        header(type, len, 0, name.size(), name_off, 0);
        put_le(b_, p_ + 16, value.size(), 4);
        put_le(b_, p_ + 20, voff, 2);
        write_name(name_off, name);
        for (size_t i = 0; i < value.size(); ++i)
            put_le(b_, p_ + voff + i, std::to_integer<uint8_t>(value[i]), 1);
        p_ += len;
        return *this;
    }

    struct NonResident {
        uint32_t type = 0x80;
        uint64_t start_vcn = 0;
        uint64_t last_vcn = 0;
        uint64_t alloc = 0;
        uint64_t size = 0;
        uint64_t init = 0;
        uint64_t compressed = 0;
        uint16_t flags = 0;
        uint16_t unit = 0;
        bool long_header = false;  // 72-byte header with the compressed size
        std::u16string name;
        std::vector<std::byte> pairs;
    };

    RecordBuilder& non_resident(const NonResident& a) {
        const size_t hdr = a.long_header ? 72 : 64;
        const size_t name_off = hdr;
        const size_t mp = (name_off + 2 * a.name.size() + 7) / 8 * 8;
        const size_t len = (mp + a.pairs.size() + 1 + 7) / 8 * 8;
        header(a.type, len, 1, a.name.size(), name_off, a.flags);
        put_le(b_, p_ + 16, a.start_vcn, 8);
        put_le(b_, p_ + 24, a.last_vcn, 8);
        put_le(b_, p_ + 32, mp, 2);
        put_le(b_, p_ + 34, a.unit, 2);
        put_le(b_, p_ + 40, a.alloc, 8);
        put_le(b_, p_ + 48, a.size, 8);
        put_le(b_, p_ + 56, a.init, 8);
        if (a.long_header) put_le(b_, p_ + 64, a.compressed, 8);
        write_name(name_off, a.name);
        for (size_t i = 0; i < a.pairs.size(); ++i)
            put_le(b_, p_ + mp + i, std::to_integer<uint8_t>(a.pairs[i]), 1);
        p_ += len;
        return *this;
    }

    RecordBuilder& std_info(uint64_t mtime_unix, uint32_t attributes) {
        std::vector<std::byte> v(72);
        put_le(v, 8, filetime(mtime_unix), 8);
        put_le(v, 32, attributes, 4);
        return resident(0x10, v);
    }

    RecordBuilder& file_name(uint64_t parent, uint8_t ns, const std::u16string& name) {
        std::vector<std::byte> v(66 + 2 * name.size());
        put_le(v, 0, parent | (uint64_t{1} << 48), 8);
        put_le(v, 64, name.size(), 1);
        put_le(v, 65, ns, 1);
        for (size_t i = 0; i < name.size(); ++i) put_le(v, 66 + 2 * i, name[i], 2);
        return resident(0x30, v);
    }

    RecordBuilder& data(size_t size) { return resident(0x80, std::vector<std::byte>(size)); }

    /// Raw bytes at the attribute position (for malformed attributes).
    RecordBuilder& raw(const std::vector<std::byte>& bytes) {
        for (size_t i = 0; i < bytes.size() && p_ + i < rs_; ++i) b_[p_ + i] = bytes[i];
        p_ += bytes.size();
        return *this;
    }

    size_t position() const { return p_; }

    /// The finished record; `protect` applies the update-sequence protection.
    std::vector<std::byte> finish(bool protect = true, uint16_t seq = 0x0007) {
        std::vector<std::byte> out = b_;
        put_le(out, p_, 0xFFFFFFFFu, 4);
        put_le(out, 24, std::min(p_ + 8, rs_), 4);
        if (protect) {
            const size_t count = rs_ / sector_ + 1;
            put_le(out, 48, seq, 2);
            for (size_t i = 1; i < count; ++i) {
                const size_t at = i * sector_ - 2;
                out[48 + 2 * i] = out[at];
                out[48 + 2 * i + 1] = out[at + 1];
                put_le(out, at, seq, 2);
            }
        }
        return out;
    }

  private:
    void header(uint32_t type, size_t len, uint8_t nonres, size_t name_len, size_t name_off,
                uint16_t flags) {
        put_le(b_, p_, type, 4);
        put_le(b_, p_ + 4, len, 4);
        put_le(b_, p_ + 8, nonres, 1);
        put_le(b_, p_ + 9, name_len, 1);
        put_le(b_, p_ + 10, name_off, 2);
        put_le(b_, p_ + 12, flags, 2);
    }
    void write_name(size_t name_off, const std::u16string& name) {
        for (size_t i = 0; i < name.size(); ++i) put_le(b_, p_ + name_off + 2 * i, name[i], 2);
    }

    std::vector<std::byte> b_;
    size_t rs_;
    size_t sector_;
    size_t first_ = 0;
    size_t p_ = 0;
};

/// One $ATTRIBUTE_LIST entry.
inline std::vector<std::byte> attr_list_entry(uint32_t type, uint64_t start_vcn, uint64_t record,
                                              const std::u16string& name = u"") {
    const size_t len = (26 + 2 * name.size() + 7) / 8 * 8;
    std::vector<std::byte> e(len);
    put_le(e, 0, type, 4);
    put_le(e, 4, len, 2);
    put_le(e, 6, name.size(), 1);
    put_le(e, 7, 26, 1);
    put_le(e, 8, start_vcn, 8);
    put_le(e, 16, record | (uint64_t{1} << 48), 8);
    for (size_t i = 0; i < name.size(); ++i) put_le(e, 26 + 2 * i, name[i], 2);
    return e;
}

/// Mapping pairs for runs of (lcn, clusters) with absolute cluster numbers;
/// lcn < 0 writes a sparse run.
inline std::vector<std::byte> mapping_pairs(const std::vector<std::pair<int64_t, uint64_t>>& runs) {
    std::vector<std::byte> out;
    int64_t prev = 0;
    for (auto [lcn, len] : runs) {
        auto size_u = [](uint64_t v) {
            size_t n = 1;
            while (n < 8 && (v >> (8 * n)) != 0) ++n;
            return n;
        };
        auto size_s = [](int64_t v) {
            size_t n = 1;
            while (n < 8) {
                const int64_t lo = -(int64_t{1} << (8 * n - 1)),
                              hi = (int64_t{1} << (8 * n - 1)) - 1;
                if (v >= lo && v <= hi) break;
                ++n;
            }
            return n;
        };
        const size_t l = size_u(len);
        if (lcn < 0) {
            out.push_back(std::byte(static_cast<uint8_t>(l)));
            for (size_t i = 0; i < l; ++i)
                out.push_back(std::byte(static_cast<uint8_t>(len >> (8 * i))));
            continue;
        }
        const int64_t delta = lcn - prev;
        prev = lcn;
        const size_t o = size_s(delta);
        out.push_back(std::byte(static_cast<uint8_t>(l | (o << 4))));
        for (size_t i = 0; i < l; ++i)
            out.push_back(std::byte(static_cast<uint8_t>(len >> (8 * i))));
        for (size_t i = 0; i < o; ++i)
            out.push_back(std::byte(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i))));
    }
    return out;
}

}  // namespace qmk::testing

namespace qmk::testing {

/// A tiny NTFS volume image: a boot sector and a $MFT of 1024-byte records
/// placed where the caller says. Clusters are 4096 bytes, sectors 512.
class SyntheticVolume {
  public:
    static constexpr uint64_t CLUSTER = 4096;
    static constexpr uint64_t RECORD = 1024;

    explicit SyntheticVolume(uint64_t clusters) : img_(clusters * CLUSTER) {
        // The OEM name "NTFS    ", written like every other field: g++ 12 cannot tell that
        // the image is never empty and warns of a fixed-size copy into it.
        put_le(img_, 3, 0x202020205346544EULL, 8);
        put_le(img_, 0x0B, 512, 2);
        put_le(img_, 0x0D, 8, 1);
        put_le(img_, 0x28, clusters * 8 - 1, 8);
        put_le(img_, 0x40, 0xF6, 1);  // 2^10-byte records
        put_le(img_, 510, 0xAA55, 2);
    }

    void set_mft_lcn(uint64_t lcn) { put_le(img_, 0x30, lcn, 8); }

    /// Writes record bytes at a cluster position plus a record offset.
    void put_record(uint64_t lcn, uint64_t index, const std::vector<std::byte>& rec) {
        const uint64_t at = lcn * CLUSTER + index * RECORD;
        for (size_t i = 0; i < rec.size(); ++i) img_[at + i] = rec[i];
    }

    void put_bytes(uint64_t offset, const std::vector<std::byte>& b) {
        for (size_t i = 0; i < b.size(); ++i) img_[offset + i] = b[i];
    }

    const std::vector<std::byte>& bytes() const { return img_; }
    std::string text() const {
        return std::string(reinterpret_cast<const char*>(img_.data()), img_.size());
    }

  private:
    std::vector<std::byte> img_;
};

}  // namespace qmk::testing

namespace qmk::testing {

inline constexpr uint64_t SAMPLE_MFT1 = 16, SAMPLE_MFT2 = 64;

/// The volume of the reader's tests: a $MFT of 48 records in two extents, the
/// second known only through record 0's resident attribute list (extension
/// record 17); folders Docs, junc (a junction), game with a Unity Library;
/// a hard link, an 8.3 name, a hidden system file, a torn record (33), an
/// orphan extension (34), a deleted record (35) and a file below $Extend.
inline SyntheticVolume sample_volume() {
    constexpr uint64_t MFT1 = SAMPLE_MFT1, MFT2 = SAMPLE_MFT2;
    SyntheticVolume vol(256);
    vol.set_mft_lcn(MFT1);
    auto put = [&](uint64_t r, const std::vector<std::byte>& rec) {
        if (r < 32)
            vol.put_record(MFT1, r, rec);
        else
            vol.put_record(MFT2, r - 32, rec);
    };
    std::vector<std::byte> list;
    for (auto e : {testing::attr_list_entry(0x10, 0, 0), testing::attr_list_entry(0x80, 0, 0),
                   testing::attr_list_entry(0x80, 8, 17), testing::attr_list_entry(0x80, 10, 17)})
        list.insert(list.end(), e.begin(), e.end());
    RecordBuilder::NonResident d0;
    d0.last_vcn = 7;
    d0.alloc = d0.size = d0.init = 48 * 1024;
    d0.pairs = testing::mapping_pairs({{MFT1, 8}});
    put(0, RecordBuilder(1024, 1)
               .std_info(1, 6)
               .resident(0x20, list)
               .file_name(5, 3, u"$MFT")
               .non_resident(d0)
               .finish());
    RecordBuilder::NonResident d1;
    d1.start_vcn = 8;
    d1.last_vcn = 11;
    d1.pairs = testing::mapping_pairs({{MFT2, 4}});
    put(17, RecordBuilder(1024, 1, 0).non_resident(d1).finish());
    put(5, RecordBuilder(1024, 3).std_info(50, 6).file_name(5, 3, u".").finish());
    put(11, RecordBuilder(1024, 3).std_info(1, 6).file_name(5, 3, u"$Extend").finish());
    put(24, RecordBuilder().file_name(11, 3, u"$UsnJrnl").data(5).finish());
    put(20, RecordBuilder(1024, 3).std_info(100, 0).file_name(5, 1, u"Docs").finish());
    RecordBuilder::NonResident pdf;
    pdf.alloc = 8192;
    pdf.size = 5000;
    pdf.pairs = testing::mapping_pairs({{200, 2}});
    put(21, RecordBuilder(1024, 1, 0, 2)
                .std_info(200, 0)
                .file_name(20, 1, u"Report.PDF")
                .file_name(5, 1, u"copy.pdf")
                .non_resident(pdf)
                .finish());
    put(22, RecordBuilder()
                .std_info(300, 0)
                .file_name(20, 2, u"LONGFI~1.TXT")
                .file_name(20, 1, u"Long file name.txt")
                .data(10)
                .finish());
    put(23, RecordBuilder(1024, 3).std_info(1, 0x400).file_name(5, 1, u"junc").finish());
    put(25, RecordBuilder().file_name(23, 1, u"inside.txt").data(99).finish());
    put(26, RecordBuilder(1024, 3).file_name(5, 1, u"game").finish());
    put(27, RecordBuilder(1024, 3).file_name(26, 1, u"Library").finish());
    put(28, RecordBuilder(1024, 3).file_name(26, 1, u"Assets").finish());
    put(29, RecordBuilder(1024, 3).file_name(26, 1, u"ProjectSettings").finish());
    put(30, RecordBuilder().file_name(27, 1, u"cache.bin").data(10).finish());
    put(32, RecordBuilder().std_info(400, 6).file_name(5, 1, u"hidden.zzq").data(1).finish());
    auto torn = RecordBuilder().file_name(5, 1, u"torn.txt").finish();
    torn[1022] ^= std::byte{1};
    put(33, torn);
    put(34, RecordBuilder(1024, 1, 40).file_name(5, 1, u"orphan.txt").finish());
    put(35, RecordBuilder(1024, 0).file_name(5, 1, u"gone.txt").data(3).finish());
    return vol;
}

}  // namespace qmk::testing
