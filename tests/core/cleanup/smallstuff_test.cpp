// Small leftovers and the damaged-file check: the walk's skipping rules, the
// kept zero-byte names, hostile lengths and offsets, and every cut of the files
// made by real tools that the fuzz corpus holds.
#include "core/cleanup/smallstuff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/walk/zones.hpp"
#include "support/files.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::smallstuff {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::mini::dir;
using testing::mini::file;
using testing::mini::MiniTree;

// Exclude function that hides no node, passed wherever a test wants no subtree left out.
const ExcludeFn NOTHING = [](uint32_t) { return false; };

// Maps result ids to relative paths in the same order, so the expectations below compare readable
// names and the order the scan returned them in.
std::vector<std::string> rels(const MiniTree& t, const std::vector<uint32_t>& ids) {
    std::vector<std::string> out;
    for (uint32_t id : ids) out.push_back(t.rel(id));
    return out;
}

TEST(SmallStuff, EmptyFoldersAndZeroFilesWithTheirExceptions) {
    MiniTree t("/home/me", {
                               dir("a/outer/inner1"),
                               dir("a/outer/inner2/deeper"),
                               file("a/real.txt", 5),
                               dir("broken", 0, tree::flag::UNREADABLE),
                               dir("pending", 0, tree::flag::PENDING),
                               dir("link", 0, tree::flag::REPARSE),
                               dir("only-links/v14/include", 0, tree::flag::REPARSE),
                               dir("only-links/void"),
                               file("z/package.LOCK", 0),
                               file("z/app.pid", 0),
                               file("z/db-wal", 0),
                               file("z/db-journal", 0),
                               file("z/.gitkeep", 0),
                               file("z/__init__.py", 0),
                               file("z/.dockerignore", 0),
                               file("z/notes.txt", 0),
                               file("z/lock", 0),
                               file("z/.keepme", 0),
                               file("z/.lock", 0),
                               file("z/full.txt", 3),
                               file("z/linkfile", 0),
                               file("z/fifo", 0),
                               dir("web/node_modules/pkg/emptydir"),
                               file("web/node_modules/pkg/zero.js", 0),
                               file("hide/zero.txt", 0),
                               dir("hide/void"),
                               file("gone/zero.txt", 0),
                           });
    // The file() helper takes no flags, so the link and special-file marks are set on the built
    // nodes; neither appears among the expected zero-byte files below.
    t.tree().nodes[t.id("z/linkfile")].flags |= tree::flag::REPARSE;
    t.tree().nodes[t.id("z/fifo")].flags |= tree::flag::SYSTEM;  // a FIFO, socket or device
    // Marks the "gone" subtree as removed; its zero.txt is absent from every expected list.
    t.remove_mark("gone");
    // Zones are computed from root id 0; the assertion makes sure node_modules lands in a nonzero
    // zone, which is what keeps its emptydir and zero.js out of the first result.
    const std::vector<uint8_t> zones = zones::zones(t.tree(), 0);
    ASSERT_NE(zones[t.id("web/node_modules")], 0);
    const uint32_t hidden = t.id("hide");
    // Only the "hide" folder is excluded, so hide/void and hide/zero.txt drop out here but return
    // in the runs below that use NOTHING.
    const SmallStuff s = small_stuff(t.tree(), 0, zones, [&](uint32_t id) { return id == hidden; });
    // One outermost empty folder; the failed and pending listings are not
    // empty, nor is a folder whose only content is a link to a folder (a
    // real empty folder beside the link is found inside it).
    EXPECT_EQ(rels(t, s.empty_dirs), (std::vector<std::string>{"only-links/void", "a/outer"}));
    // Of the twelve zero-byte names under z, only these three are reported: lock files, pid, wal
    // and journal files, .gitkeep, __init__.py, .dockerignore and .lock are kept, and linkfile and
    // fifo are skipped by their flags.
    EXPECT_EQ(rels(t, s.zero_files),
              (std::vector<std::string>{"z/notes.txt", "z/lock", "z/.keepme"}));

    // Without the zones the cache folder's leftovers show, and a short zones
    // array leaves the ids past its end ordinary.
    const SmallStuff no_zones = small_stuff(t.tree(), 0, std::span<const uint8_t>(), NOTHING);
    // Five zero files without zones or exclusion: notes.txt, lock, .keepme, hide/zero.txt and
    // node_modules/pkg/zero.js.
    EXPECT_EQ(no_zones.empty_dirs.size(), 4u);  // a/outer, only-links/void, hide/void, .../emptydir
    EXPECT_EQ(no_zones.zero_files.size(), 5u);
    // The result matching no_zones shows node_modules sits past the second entry, so its leftovers
    // count again.
    const SmallStuff short_zones =
        small_stuff(t.tree(), 0, std::span<const uint8_t>(zones).first(2), NOTHING);
    EXPECT_EQ(short_zones.empty_dirs.size(), 4u);
}

// Extensions are matched case-insensitively, but only the last one counts (archive.tar.gz is
// skipped); zero-byte empty.png, extensionless noext and the .git/objects file are not candidates.
TEST(SmallStuff, CandidatesByLowerCasedExtension) {
    MiniTree t(
        "/p", {file("photo.JPEG", 10), file("Report.DOCX", 10), file("archive.tar.gz", 10),
               file("empty.png", 0), file("noext", 10), file("sub/x.webp", 1), file("sub/y.Bmp", 1),
               file("sub/z.gif", 1), file("sub/w.jfif", 1), file(".git/objects/a.png", 5)});
    const auto zones = zones::zones(t.tree(), 0);
    std::vector<std::pair<std::string, Format::Value>> got;
    for (const auto& [id, f] : check_candidates(t.tree(), 0, zones, NOTHING))
        got.emplace_back(t.rel(id), f.value);
    const std::vector<std::pair<std::string, Format::Value>> want = {
        {"photo.JPEG", Format::Jpeg}, {"Report.DOCX", Format::Zip}, {"sub/x.webp", Format::Webp},
        {"sub/y.Bmp", Format::Bmp},   {"sub/z.gif", Format::Gif},   {"sub/w.jfif", Format::Jpeg}};
    EXPECT_EQ(got, want);

    // from_ext expects an already lower-cased extension without its dot: "JPG" and ".png" are
    // rejected below.
    for (const char* ext :
         {"jpg", "jpeg", "jfif", "png", "gif", "bmp", "webp", "zip", "docx", "xlsx", "pptx"}) {
        EXPECT_TRUE(Format::from_ext(ext).has_value()) << ext;
    }
    for (const char* ext : {"JPG", "tif", "", "odt", "zipx", ".png"}) {
        EXPECT_FALSE(Format::from_ext(ext).has_value()) << ext;
    }
}

using testing::spit;

// --- hand-made content ------------------------------------------------------

std::string be32(uint32_t v) {
    // Big-endian 32-bit value, the byte order of PNG chunk lengths and CRCs.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// Low n bytes of v, least significant first; le(0x0102, 2) gives "\x02\x01".
std::string le(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// 22-byte ZIP end record: signature, two zero disk numbers, entries on this disk and in total,
// directory size, directory offset and a zero comment length.
std::string end_record(uint16_t entries, uint32_t dir_size, uint32_t dir_off) {
    return std::string("PK\5\6", 4) + le(0, 4) + le(entries, 2) + le(entries, 2) + le(dir_size, 4) +
           le(dir_off, 4) + le(0, 2);
}

TEST(CheckPicture, ContentRules) {
    const std::string png_sig("\x89PNG\r\n\x1a\n", 8);
    struct Case {
        const char* what;
        std::string data;
        std::optional<std::string_view> want;
    };
    // Content the checker does not judge (HEIC, TIFF, SVG, JXL) passes; in "bmp pixels at end" the
    // pixel offset 28 equals the 28-byte length, so no pixel byte exists, while "bmp fine" has
    // offset 26 in 29 bytes; in the scan cases a stuffed FF 00 and a restart marker FF D3 do not
    // end the scan, only FF D9 does.
    const std::vector<Case> cases = {
        {"empty", "", INCOMPLETE},
        {"zeros", std::string(300, '\0'), INCOMPLETE},
        {"text", "hello, this is not a picture", NOT_THIS_KIND},
        {"heic",
         std::string("\0\0\0\x18"
                     "ftypheic"
                     "0000",
                     16),
         std::nullopt},
        {"tiff", std::string("II*\0rest", 8), std::nullopt},
        {"svg", "<svg xmlns=...>", std::nullopt},
        {"jxl", "\xFF\x0A", std::nullopt},
        {"two bytes BM", "BM", NOT_THIS_KIND},
        {"jpeg 3 bytes", "\xFF\xD8\xFF", NOT_THIS_KIND},
        {"png sig only", png_sig, INCOMPLETE},
        {"png first chunk not IHDR", png_sig + be32(0) + "IEND" + be32(0xAE426082), NOT_THIS_KIND},
        // A chunk length near 4 GiB: no wrap-around, the chunk does not fit.
        {"png huge chunk", png_sig + be32(0xFFFFFFF8) + "IHDR" + std::string(20, 'x'), INCOMPLETE},
        {"webp short of its size", "RIFF" + le(100, 4) + "WEBPVP8 " + std::string(20, 'x'),
         INCOMPLETE},
        {"webp 13 bytes", "RIFF" + le(5, 4) + "WEBPx", NOT_THIS_KIND},
        {"webp size near 4 GiB", "RIFF" + le(0xFFFFFFFF, 4) + "WEBPVP8 ", INCOMPLETE},
        {"gif no trailer", "GIF89a" + std::string(20, 'x'), INCOMPLETE},
        {"gif too short", "GIF89a;", NOT_THIS_KIND},
        {"bmp size beyond", "BM" + le(1000, 4) + le(0, 4) + le(26, 4) + std::string(14, 'x'),
         INCOMPLETE},
        {"bmp pixels at end", "BM" + le(0, 4) + le(0, 4) + le(28, 4) + std::string(14, 'x'),
         INCOMPLETE},
        {"bmp fine", "BM" + le(27, 4) + le(0, 4) + le(26, 4) + std::string(15, 'x'), std::nullopt},
        {"jpeg no EOI", "\xFF\xD8\xFF\xE0" + std::string("\0\x04xx", 4), INCOMPLETE},
        {"jpeg segment past end", "\xFF\xD8\xFF\xE0" + std::string("\xFF\xFFxx", 4), INCOMPLETE},
        {"jpeg tiny", std::string("\xFF\xD8\xFF\xD9", 4), std::nullopt},
        {"jpeg scan then EOI",
         std::string("\xFF\xD8\xFF\xDA\0\x02"
                     "ab\xFF\0"
                     "c\xFF\xD3"
                     "d\xFF\xD9",
                     16),
         std::nullopt},
        {"jpeg scan to the end", "\xFF\xD8\xFF\xDA" + std::string("\0\x02", 2) + "abc\xFF",
         INCOMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares the optional message itself, so a case expecting INCOMPLETE fails if
        // NOT_THIS_KIND or DAMAGED comes back.
        EXPECT_EQ(check_picture(c.data), c.want);
    }
}

TEST(CheckFile, ZipEndRecordsAndHostileOffsets) {
    TempDir td;
    // A 46-byte central directory record: the PK\1\2 signature and 42 filler bytes.
    const std::string central = std::string("PK\1\2", 4) + std::string(42, 'c');
    struct Case {
        const char* what;
        std::string data;
        std::optional<std::string_view> want;
    };
    const std::string body = std::string("PK\3\4", 4) + std::string(30, 'l');
    // The directory begins right after the 34-byte local record, at offset 34, and is 46 bytes
    // long.
    const uint32_t dir_at = static_cast<uint32_t>(body.size());
    const uint32_t dir_len = static_cast<uint32_t>(central.size());
    // A ZIP64 end: record, locator pointing at it, then the classic end record.
    const auto zip64 = [&](uint64_t rec_at, uint64_t dsize, uint64_t doff) {
        // ZIP64 end record of 56 bytes: signature, its own size 44, 28 zero bytes for versions,
        // disks and counts, then directory size and offset.
        std::string rec = std::string("PK\6\6", 4) + le(44, 8) + std::string(28, '\0') +
                          le(dsize, 8) + le(doff, 8);
        // Where the ZIP64 record really lies: 34 + 46 = 80.
        const uint64_t rec_pos = body.size() + central.size();
        // Locator: signature, disk 0, record offset, one disk; UINT64_MAX - 1 stands for "point at
        // the real record".
        std::string loc = std::string("PK\6\7", 4) + le(0, 4) +
                          le(rec_at == UINT64_MAX - 1 ? rec_pos : rec_at, 8) + le(1, 4);
        // All-ones entries, size and offset in the classic record are what send a reader to the
        // ZIP64 locator.
        return body + central + rec + loc + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    };
    // A stated offset of 3 where the directory lies at 34 is accepted, but 46 bytes lacking the
    // PK\1\2 signature fail; in "zip64 size wraps" 34 + (UINT64_MAX - 34 + 5) wraps to 4.
    const std::vector<Case> cases = {
        {"21 bytes", std::string(21, 'P'), ZIP_DIRECTORY},
        {"empty archive", end_record(0, 0, 0), std::nullopt},
        {"no end record", body + central, ZIP_DIRECTORY},
        {"plain", body + central + end_record(1, dir_len, dir_at), std::nullopt},
        {"directory offset wrong", body + central + end_record(1, dir_len, 3), std::nullopt},
        {"directory missing", body + std::string(46, 'x') + end_record(1, dir_len, dir_at),
         ZIP_DIRECTORY},
        {"offset past the end", body + central + end_record(1, 5, 0xFFFFFFF0), ZIP_DIRECTORY},
        {"zip64", zip64(UINT64_MAX - 1, dir_len, dir_at), std::nullopt},
        {"zip64 record out of reach", zip64(1ull << 62, dir_len, dir_at), ZIP_DIRECTORY},
        {"zip64 record beyond any file", zip64(UINT64_MAX - 3, dir_len, dir_at), std::nullopt},
        // offset + size wraps to a small number; the directory is really at the offset
        {"zip64 size wraps", zip64(UINT64_MAX - 1, UINT64_MAX - dir_at + 5, dir_at), ZIP_DIRECTORY},
        {"zip64 without locator", body + central + end_record(0xFFFF, dir_len, dir_at),
         ZIP_DIRECTORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case rewrites the same file, so no earlier case's bytes remain.
        spit(td / "x.zip", c.data);
        EXPECT_EQ(check_file(td / "x.zip", Format::Zip), c.want);
    }
}

TEST(CheckMany, ProgressCapsStopAndOrder) {
    TempDir td;
    spit(td / "bad1.png", "not a png at all");
    spit(td / "good.gif", "GIF89a" + std::string(20, 'x') + ";");
    spit(td / "bad2.zip", std::string(30, 'z'));
    {
        // 64 MiB + 1: not read, counted as 64 MiB
        std::ofstream(td / "huge.jpg", std::ios::binary).put('x');
        // resize_file grows the one-byte file to the cap plus one without writing its content.
        std::filesystem::resize_file(td / "huge.jpg", MAX_PICTURE + 1);
    }
    std::string big_zip = std::string(100000, 'q') + end_record(0, 0, 0);
    spit(td / "big.zip", big_zip);
    const std::vector<CheckItem> work = {
        {10, td / "bad1.png", Format::Png},  {11, td / "good.gif", Format::Gif},
        {12, td / "huge.jpg", Format::Jpeg}, {13, td / "vanished.png", Format::Png},
        {14, td / "bad2.zip", Format::Zip},  {15, td / "big.zip", Format::Zip},
    };
    CheckProgress p;
    const auto broken = check_many(work, p, 0);
    // Only the two broken files are reported, in work order; the oversized and the vanished files
    // are not listed as broken.
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_EQ(broken[0], std::make_pair(10u, NOT_THIS_KIND));
    EXPECT_EQ(broken[1], std::make_pair(14u, ZIP_DIRECTORY));
    // Each item counts as done, the missing and oversized ones included.
    EXPECT_EQ(p.done.load(), 6u);
    // 16 bytes of bad1.png, 27 of good.gif (6 + 20 + 1), the picture cap for huge.jpg, nothing for
    // the vanished file, 30 for bad2.zip and only the tail of the 100022-byte big.zip.
    EXPECT_EQ(p.read_bytes.load(), 16 + 27 + MAX_PICTURE + 30 + ZIP_TAIL);

    CheckProgress stopped;
    // Stop is set before the call, so no item is started, counted or read.
    stopped.stop = true;
    EXPECT_TRUE(check_many(work, stopped, 4).empty());
    EXPECT_EQ(stopped.done.load(), 0u);
    EXPECT_EQ(stopped.read_bytes.load(), 0u);
}

}  // namespace
}  // namespace qmk::smallstuff

namespace qmk::smallstuff {
namespace {

// Every cut of a valid file made by ImageMagick or zip (the fuzz corpus) is
// found; a GIF is only required to give some answer, since a cut may end on
// a byte that reads as its trailer.
TEST(CheckSweep, EveryCutOfAValidFileIsFound) {
    // QMK_SOURCE_DIR locates the corpus in the source tree, independent of the test's working
    // directory.
    const std::filesystem::path corpus =
        std::filesystem::path(QMK_SOURCE_DIR) / "fuzz/corpus/smallstuff_fuzz";
    size_t seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(corpus)) {
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        const std::string data = slurp(e.path().string());
        // Files are routed by name alone: .zip names go to the archive check, everything else to
        // the picture check, which identifies the kind from content.
        const bool zip = name.ends_with(".zip");
        const auto check = [&](std::string_view d) {
            return zip ? check_archive(d) : check_picture(d);
        };
        EXPECT_EQ(check(data), std::nullopt);
        // Every proper prefix, from zero bytes up to one byte short of the whole file.
        for (size_t n = 0; n < data.size(); ++n) {
            const auto r = check(std::string_view(data).substr(0, n));
            // A cut archive must always lose its end record or directory, never report some other
            // fault.
            if (zip) {
                EXPECT_EQ(r, ZIP_DIRECTORY) << n;
            } else if (!name.ends_with(".gif")) {
                EXPECT_NE(r, std::nullopt) << n;
            }
        }
        ++seen;
    }
    // At least nine corpus files must be seen, so an empty or moved corpus fails instead of
    // passing with no checks.
    EXPECT_GE(seen, 9u);
}

}  // namespace
}  // namespace qmk::smallstuff
