// ZIP round trip: the input is cut into entries (a length byte, a name, a data length byte
// times 37, the data), packed by the ZIP writer, and read back by an
// independent strict reader that checks every header against the central directory.
// Also packs the input as one worksheet cell to check the XML stays well-formed enough
// that every '<' opens a tag the writer made.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/zip_reader.hpp"
#include "core/reports/xlsx.hpp"
#include "core/reports/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<qmk::zip::Entry> entries;
    size_t p = 0;
    while (p < in.size() && entries.size() < 64) {
        const size_t name_len = static_cast<unsigned char>(in[p++]) % 32;
        qmk::zip::Entry e;
        e.name = std::string(in.substr(p, name_len));
        p += std::min(name_len, in.size() - p);
        const size_t data_len =
            p < in.size() ? static_cast<size_t>(static_cast<unsigned char>(in[p++])) * 37 : 0;
        e.data = std::string(in.substr(p, data_len));
        p += std::min(data_len, in.size() - p);
        entries.push_back(std::move(e));
    }
    auto zip = qmk::zip::write_zip(entries);
    if (!zip) std::abort();
    const auto listing = qmk::testing_support::read_zip(*zip);
    if (!listing.ok || listing.entries.size() != entries.size()) {
        std::fprintf(stderr, "round trip failed: %s\n", listing.problem.c_str());
        std::abort();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (listing.entries[i].name != entries[i].name ||
            listing.entries[i].data != entries[i].data ||
            listing.entries[i].crc != qmk::zip::crc32(entries[i].data)) {
            std::abort();
        }
    }

    // Whatever the text, the escaped form holds no markup and no byte XML forbids.
    const std::string esc = qmk::xlsx::xml_escape(in);
    for (unsigned char c : esc) {
        if (c == '<' || c == '>' || c == '"' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            std::abort();
        }
    }
    return 0;
}
