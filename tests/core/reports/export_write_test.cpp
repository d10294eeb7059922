#include "core/reports/export_write.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/reports/csv.hpp"
#include "core/reports/report_html.hpp"
#include "platform/env.hpp"
#include "platform/error.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/special_files.hpp"
#include "support/tempdir.hpp"

namespace qmk::export_ {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

Table small_table() {
    Table t{"x", {{"名稱", ColumnKind::Text}, {"大小", ColumnKind::Size}}, {}};
    t.rows.push_back({Cell::of_text("a"), Cell::of_num(10)});
    return t;
}

TEST(ExportWrite, WritesEachFormat) {
    qmk::testing::TempDir dir;
    const Table t = small_table();
    Report r;
    ASSERT_TRUE(write(Format::Csv, t, nullptr, dir / "a.csv"));
    EXPECT_EQ(slurp(dir / "a.csv"), write_csv(t));
    ASSERT_TRUE(write(Format::Xlsx, t, nullptr, dir / "a.xlsx"));
    EXPECT_EQ(slurp(dir / "a.xlsx").substr(0, 4), "PK\x03\x04");
    ASSERT_TRUE(write(Format::Html, t, &r, dir / "a.html"));
    EXPECT_EQ(slurp(dir / "a.html"), write_html(r, &t));
}

TEST(ExportWrite, HtmlWithoutReportTouchesNothing) {
    qmk::testing::TempDir dir;
    const std::string p = dir.write("old.html", "old");
    auto s = write(Format::Html, small_table(), nullptr, p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "沒有掃描結果可以做報告");
    EXPECT_EQ(slurp(p), "old");
}

TEST(ExportWrite, DiskFullHook) {
    qmk::testing::TempDir dir;
    testing::EnvGuard env;
    env.set("FERROVANE_DATA_DIR", dir.mkdir("data"));
    env.unset("RS_QUAYMARK_DATA_DIR");
    env.set("FERROVANE_TEST_HOOKS", "1");
    env.set("FERROVANE_TEST_DISK_FULL", "1");
    for (Format f : {Format::Xlsx, Format::Csv, Format::Html}) {
        SCOPED_TRACE(static_cast<int>(f));
        const std::string p = dir.write("old.out", "old");
        auto s = write(f, small_table(), nullptr, p);  // HTML is never rendered either
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, 112u);
        EXPECT_NE(s.error().message.find(" 的空間不夠，沒有存好「" + p + "」（只剩 "),
                  std::string::npos)
            << s.error().message;
        EXPECT_TRUE(s.error().message.ends_with("。請改存到別顆磁碟，或先清出一些空間再匯出。"));
        EXPECT_FALSE(fs::exists(p));
    }
    // An empty value, or hooks off, and the export goes through.
    env.set("FERROVANE_TEST_DISK_FULL", "");
    EXPECT_TRUE(write(Format::Csv, small_table(), nullptr, dir / "a.csv"));
    env.set("FERROVANE_TEST_DISK_FULL", "1");
    env.set("FERROVANE_TEST_HOOKS", "0");
    EXPECT_TRUE(write(Format::Csv, small_table(), nullptr, dir / "b.csv"));
    env.set("FERROVANE_TEST_HOOKS", "1");
    env.unset("FERROVANE_DATA_DIR");
    EXPECT_TRUE(write(Format::Csv, small_table(), nullptr, dir / "c.csv"));
}

// A folder that does not exist is named, also when the path names it alone with a trailing
// separator (Linux answers "Is a directory" to making that as a file, which is no want of
// rights, also as root).
TEST(ExportWrite, MissingFolderNamesTheFolder) {
    qmk::testing::TempDir dir;
    const std::string folder = dir / "nope";
    struct Case {
        std::string path;
        std::string missing;
    };
    const Case cases[] = {
        {folder + "/x.csv", folder},
        {folder + "/", folder},
        {folder + "//", folder},
        {folder + "/sub/", folder + "/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = write(Format::Csv, small_table(), nullptr, c.path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message,
                  "找不到要存檔的資料夾「" + c.missing + "」。請重新選擇存檔位置。");
        EXPECT_FALSE(fs::exists(folder));
    }
}

// What the path names is the whole cause: a folder named as the file (Windows answers
// access denied, Linux "Is a directory"), a file where a folder on the way should be, a
// device that answers "full" (no disk, so no free space to tell of). Nothing there changes.
TEST(ExportWrite, WhatThePathNamesIsTheCause) {
    qmk::testing::TempDir dir;
    const std::string folder = dir.mkdir("report.csv");
    const std::string file = dir.write("file", "keep");
    const std::string is_folder = "」是資料夾，不是檔案。請在資料夾路徑後面加上檔名再匯出。";
    const auto file_on_the_way = [&](const std::string& path) {
        return "「" + file + "」是檔案，不是資料夾，沒辦法把「" + path +
               "」存在它裡面。請重新選擇存檔位置。";
    };
    struct Case {
        std::string path;
        std::string want;
    };
    std::vector<Case> cases = {
        {folder, "「" + folder + is_folder},
        {folder + "/", "「" + folder + "/" + is_folder},
        {file + "/x.csv", file_on_the_way(file + "/x.csv")},
        {file + "/sub/x.csv", file_on_the_way(file + "/sub/x.csv")},
    };
    if (!qmk::testing::windows_host()) {
        // A trailing "/" asks for a folder: Linux refuses the file as one.
        cases.push_back({file + "/", file_on_the_way(file + "/")});
        if (fs::exists("/dev/full"))
            cases.push_back(
                {"/dev/full", "無法寫入「/dev/full」：" +
                                  platform::os_error_text(platform::error_from_errno(ENOSPC)) +
                                  "（Windows 錯誤碼 112）"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = write(Format::Csv, small_table(), nullptr, c.path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.want);
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(slurp(file), "keep");
}

// A FIFO with no reader refuses the export with an error Windows has no code for: the system's
// text with its own number, and no Windows code after it. The FIFO stays.
TEST(ExportWrite, FifoWithoutAReaderShowsTheSystemsError) {
    qmk::testing::TempDir dir;
    const std::string pipe = dir / "pipe";
    if (!qmk::testing::make_fifo(pipe)) GTEST_SKIP() << "no FIFOs on this system";
    auto s = write(Format::Csv, small_table(), nullptr, pipe);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message,
              "無法寫入「" + pipe + "」：No such device or address (os error 6)");
    EXPECT_EQ(s.error().sys_errno, ENXIO);
    EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST(ErrorText, ByWindowsCode) {
    if (qmk::testing::windows_host())
        GTEST_SKIP() << "drive C: exists here, so its free space is shown";
    auto err = [](uint32_t code, int sys_errno = 0, std::string msg = {}) {
        return Error::io(std::move(msg)).with_code(code).with_errno(sys_errno);
    };
    struct Case {
        std::string path;
        Error error;
        std::string want;
    };
    const Case cases[] = {
        {"C:\\報告\\a.xlsx", err(3), "找不到要存檔的資料夾「C:\\報告」。請重新選擇存檔位置。"},
        {"C:\\a.xlsx", err(3), "找不到要存檔的資料夾「C:\\」。請重新選擇存檔位置。"},
        {"a.xlsx", err(3), "找不到要存檔的資料夾「」。請重新選擇存檔位置。"},
        {"/x/a.csv", err(5), "沒有權限寫入「/x/a.csv」。請改存到「文件」或桌面。"},
        {"C:\\a.xlsx", err(32),
         "「C:\\a.xlsx」正被其他程式打開（例如 Excel）。關閉它，或換一個檔名再匯出。"},
        {"C:\\a.xlsx", err(33),
         "「C:\\a.xlsx」正被其他程式打開（例如 Excel）。關閉它，或換一個檔名再匯出。"},
        // No drive table entry for C: here, so the free space cannot be told.
        {"C:\\a.xlsx", err(39),
         "C: 的空間不夠，沒有存好「C:\\a.xlsx」。請改存到別顆磁碟，或先清出一些空間再匯出。"},
        // No Windows code: no closing code at all, rather than a 0 that says there is none.
        {"C:\\a.xlsx", err(0, 0, "something odd"), "無法寫入「C:\\a.xlsx」：something odd"},
        {"bad\xFFname", err(5), "沒有權限寫入「bad\xEF\xBF\xBDname」。請改存到「文件」或桌面。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(error_text(c.path, c.error), c.want);
    }
    // Another OS error: the system's own text with its own number; the Windows code only where
    // it has one.
    const Error loop = platform::error_from_errno(ELOOP, "/a/b");
    EXPECT_EQ(error_text("/a/b", loop),
              "無法寫入「/a/b」：Too many levels of symbolic links (os error " +
                  std::to_string(ELOOP) + ")");
    const Error bad = platform::error_from_errno(EINVAL, "/a/b");
    EXPECT_EQ(error_text("/a/b", bad), "無法寫入「/a/b」：Invalid argument (os error " +
                                           std::to_string(EINVAL) + ")（Windows 錯誤碼 87）");
}

TEST(ErrorText, DiskFullShowsTheFreeSpaceOfAnExistingFolder) {
    qmk::testing::TempDir dir;
    const std::string msg = error_text(dir / "x.csv", Error::io("").with_code(112));
    // a Windows path names its drive, a POSIX path the folder
    const std::string where = qmk::testing::windows_host() ? dir.path().substr(0, 2) : dir.path();
    EXPECT_EQ(msg.rfind(where + " 的空間不夠，沒有存好「" + (dir / "x.csv") + "」（只剩 ", 0), 0u)
        << msg;
}

}  // namespace
}  // namespace qmk::export_
