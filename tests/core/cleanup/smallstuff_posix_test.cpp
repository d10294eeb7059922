// The damaged-file check on files made by real tools (ImageMagick, zip, LibreOffice) and on
// cut or corrupted copies of them, and on a FIFO named like a picture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/cleanup/smallstuff.hpp"
#include "support/files.hpp"
#include "support/tempdir.hpp"

namespace qmk::smallstuff {
namespace {

using testing::slurp;
using testing::TempDir;

// --- pictures and archives made by real tools --------------------------------

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

using testing::spit;

struct Made {
    std::string name;
    Format format;
};

// Real files: ImageMagick pictures, zip archives, an OOXML package packed by zip
// and, where LibreOffice is installed, a workbook it wrote.
std::vector<Made> make_real_files(const TempDir& td) {
    const std::string convert = "/usr/bin/convert";
    std::vector<Made> made;
    const std::string d = td.path();
    const std::string pic = "-size 97x61 plasma:fractal -seed 7";
    if (run(convert + " " + pic + " " + d + "/a.png")) made.push_back({"a.png", Format::Png});
    if (run(convert + " " + pic + " -quality 85 " + d + "/a.jpg"))
        made.push_back({"a.jpg", Format::Jpeg});
    if (run(convert + " " + pic + " -interlace JPEG " + d + "/p.jpg"))
        made.push_back({"p.jpg", Format::Jpeg});  // progressive: several scans
    if (run(convert + " " + pic + " " + d + "/a.gif")) made.push_back({"a.gif", Format::Gif});
    if (run(convert + " " + pic + " " + d + "/a.webp")) made.push_back({"a.webp", Format::Webp});
    if (run(convert + " " + pic + " " + d + "/a.bmp")) made.push_back({"a.bmp", Format::Bmp});
    td.write("pkg/[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    td.write("pkg/word/document.xml", std::string(5000, 'w'));
    td.write("pkg/_rels/.rels", "<Relationships/>");
    if (run("cd " + d + "/pkg && zip -q -r ../a.docx '[Content_Types].xml' _rels word"))
        made.push_back({"a.docx", Format::Zip});
    if (run("cd " + d + "/pkg && zip -q -r -0 ../a.zip .")) made.push_back({"a.zip", Format::Zip});
    if (std::filesystem::exists("/usr/bin/soffice")) {
        td.write("t.csv", "a,b\n1,2\n3,4\n");
        if (run("cd " + d + " && HOME=" + d +
                " timeout 120 soffice --headless --norestore "
                "--convert-to xlsx --outdir " +
                d + " " + d + "/t.csv") &&
            std::filesystem::exists(d + "/t.xlsx"))
            made.push_back({"t.xlsx", Format::Zip});
    }
    return made;
}

TEST(CheckFile, RealFilesPassAndTheirCutAndCorruptedCopiesDoNot) {
    TempDir td;
    const std::vector<Made> made = make_real_files(td);
    if (made.size() < 8) GTEST_SKIP() << "ImageMagick or zip is missing (scripts/deps.sh)";
    for (const Made& m : made) {
        SCOPED_TRACE(m.name);
        const std::string path = td / m.name;
        const std::string data = slurp(path);
        ASSERT_GT(data.size(), 100u);
        EXPECT_EQ(check_file(path, m.format), std::nullopt);

        // Cut in the middle: every kind notices.
        spit(td / "cut", data.substr(0, data.size() / 2));
        const auto cut = check_file(td / "cut", m.format);
        EXPECT_EQ(cut, m.format == Format::Zip ? ZIP_DIRECTORY : INCOMPLETE);
        // One byte short of the end: the end record, IEND's CRC, EOI, the
        // trailer or the size field tells.
        spit(td / "cut", data.substr(0, data.size() - 1));
        EXPECT_NE(check_file(td / "cut", m.format), std::nullopt);
    }
    // Corruptions where the structure shows them.
    {
        std::string png = slurp(td / "a.png");
        const size_t idat = png.find("IDAT");
        ASSERT_NE(idat, std::string::npos);
        png[idat + 10] = static_cast<char>(png[idat + 10] ^ 0x5A);
        spit(td / "bad.png", png);
        EXPECT_EQ(check_file(td / "bad.png", Format::Png), DAMAGED);
    }
    {
        std::string jpg = slurp(td / "a.jpg");
        // A stray byte where the marker after the first segment must start.
        const size_t next =
            4 + ((static_cast<uint8_t>(jpg[4]) << 8) | static_cast<uint8_t>(jpg[5]));
        ASSERT_EQ(static_cast<uint8_t>(jpg[next]), 0xFF);
        jpg[next] = 0x00;
        spit(td / "bad.jpg", jpg);
        EXPECT_EQ(check_file(td / "bad.jpg", Format::Jpeg), DAMAGED);
    }
    {
        std::string zip = slurp(td / "a.docx");
        const size_t dir = zip.find(std::string_view("PK\1\2", 4));
        ASSERT_NE(dir, std::string::npos);
        zip[dir + 2] = 9;
        spit(td / "bad.docx", zip);
        EXPECT_EQ(check_file(td / "bad.docx", Format::Zip), ZIP_DIRECTORY);
        // Bytes placed in front, directory offsets not counting them: the third rule.
        spit(td / "prefixed.zip", std::string(777, 'x') + slurp(td / "a.docx"));
        EXPECT_EQ(check_file(td / "prefixed.zip", Format::Zip), std::nullopt);
    }
    {
        // The GIF trailer followed by zero padding still passes.
        spit(td / "padded.gif", slurp(td / "a.gif") + std::string(64, '\0'));
        EXPECT_EQ(check_file(td / "padded.gif", Format::Gif), std::nullopt);
        // A .png holding JPEG content is judged as JPEG.
        EXPECT_EQ(check_file(td / "a.jpg", Format::Png), std::nullopt);
    }
}

TEST(CheckFile, OnlyRegularFilesAndNeverBlocks) {
    TempDir td;
    const std::string fifo = td / "photo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    td.mkdir("folder.zip");
    std::vector<CheckItem> work = {{1, fifo, Format::Png},
                                   {2, td / "folder.zip", Format::Zip},
                                   {3, td / "missing.jpg", Format::Jpeg}};
    auto result = std::async(std::launch::async, [&] {
        CheckProgress p;
        auto broken = check_many(work, p, 2);
        return std::make_pair(broken.size(), p.done.load());
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a FIFO named like a picture blocked the check";
    const auto [broken, done] = result.get();
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(done, 3u);
}

}  // namespace
}  // namespace qmk::smallstuff
