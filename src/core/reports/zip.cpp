/*
 * Writes a stored (uncompressed) ZIP archive in one pass. Before writing, zip_size checks that
 * every offset, size and count fits its 16- or 32-bit field and gives the exact total, which is
 * reserved up front. Each entry's local header and data go straight into the output, while its
 * central-directory record is built in a second string. The central directory and the end record
 * are appended after the last entry, and each central record's offset is the output length just
 * before that entry's local header.
 */
#include "core/reports/zip.hpp"

#include "core/common/le.hpp"

namespace qmk::zip {
namespace {

constexpr uint16_t ZIP_VERSION = 20;
constexpr uint16_t ZIP_DATE_1980_01_01 = 33;
// These are the fixed parts of the local header, the central record and the end record without the
// name; zip_size adds each name length on top.
constexpr uint64_t LOCAL_HEADER_BYTES = 30;
constexpr uint64_t CENTRAL_RECORD_BYTES = 46;
constexpr uint64_t END_RECORD_BYTES = 22;
// 0xFFFFFFFF and 0xFFFF mark ZIP64 values, so the largest plain values are one less.
constexpr uint64_t ZIP_U32_LIMIT = 0xFFFFFFFEull;
constexpr uint64_t ZIP_U16_LIMIT = 0xFFFEull;

}  // namespace

// Example: one entry with a 10-byte name and 100 data bytes gives offset 30+10+100 = 140 and
// central 46+10 = 56, for a total of 140+56+22 = 218.
Result<uint64_t> zip_size(const std::vector<std::pair<uint64_t, uint64_t>>& sizes) {
    if (sizes.size() > ZIP_U16_LIMIT) {
        return Error::invalid_input("the workbook has too many parts for a ZIP archive (" +
                                    std::to_string(sizes.size()) + ")");
    }
    uint64_t offset = 0;
    uint64_t central = 0;
    for (const auto& [name_len, data_len] : sizes) {
        if (name_len > 0xFFFF) {
            return Error::invalid_input("a ZIP entry name is longer than 65,535 bytes");
        }
        // Each local header's offset is written as 32 bits, and so is each size.
        if (offset > ZIP_U32_LIMIT || data_len > ZIP_U32_LIMIT) {
            return Error::invalid_input(
                "the workbook would be larger than 4 GiB, which a ZIP archive without ZIP64 "
                "cannot hold; export fewer rows");
        }
        offset += LOCAL_HEADER_BYTES + name_len + data_len;
        central += CENTRAL_RECORD_BYTES + name_len;
    }
    // The whole package stays below 4 GiB, so no reader has to guess at wrapped values.
    if (offset + central + END_RECORD_BYTES > ZIP_U32_LIMIT) {
        return Error::invalid_input(
            "the workbook would be larger than 4 GiB, which a ZIP archive without ZIP64 "
            "cannot hold; export fewer rows");
    }
    return offset + central + END_RECORD_BYTES;
}

Result<std::string> write_zip(const std::vector<Entry>& entries) {
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    sizes.reserve(entries.size());
    for (const auto& e : entries) sizes.emplace_back(e.name.size(), e.data.size());
    auto total = zip_size(sizes);
    if (!total) return std::move(total).error();

    std::string out;
    // The reserve is the exact final size, so the buffer is allocated once.
    out.reserve(*total);
    std::string central;
    for (const auto& e : entries) {
        // These narrowing casts keep every value, because zip_size has already bounded offsets and
        // sizes to 32 bits and name lengths to 16.
        const auto offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = crc32(e.data);
        const auto size = static_cast<uint32_t>(e.data.size());
        const auto name_len = static_cast<uint16_t>(e.name.size());

        out += "PK\x03\x04";
        le::put16(out, ZIP_VERSION);
        le::put16(out, 0);  // flags
        le::put16(out, 0);  // stored
        le::put16(out, 0);  // time
        le::put16(out, ZIP_DATE_1980_01_01);
        le::put32(out, crc);
        // The compressed and uncompressed sizes are equal because nothing is compressed.
        le::put32(out, size);
        le::put32(out, size);
        le::put16(out, name_len);
        le::put16(out, 0);  // extra length
        out += e.name;
        out += e.data;

        central += "PK\x01\x02";
        le::put16(central, ZIP_VERSION);  // made by
        le::put16(central, ZIP_VERSION);  // needed
        le::put16(central, 0);
        le::put16(central, 0);
        le::put16(central, 0);
        le::put16(central, ZIP_DATE_1980_01_01);
        le::put32(central, crc);
        le::put32(central, size);
        le::put32(central, size);
        le::put16(central, name_len);
        le::put16(central, 0);  // extra
        le::put16(central, 0);  // comment
        le::put16(central, 0);  // disk
        le::put16(central, 0);  // internal attributes
        le::put32(central, 0);  // external attributes
        // This is the local header's position, which lets a reader jump from the central directory
        // to the entry.
        le::put32(central, offset);
        central += e.name;
    }
    const auto central_offset = static_cast<uint32_t>(out.size());
    out += central;
    // End record: both disk numbers are 0 and the entry count appears twice (this disk and total),
    // followed by the central directory's size and offset and an empty comment.
    out += "PK\x05\x06";
    le::put16(out, 0);
    le::put16(out, 0);
    le::put16(out, static_cast<uint16_t>(entries.size()));
    le::put16(out, static_cast<uint16_t>(entries.size()));
    le::put32(out, static_cast<uint32_t>(central.size()));
    le::put32(out, central_offset);
    le::put16(out, 0);
    return out;
}

}  // namespace qmk::zip
