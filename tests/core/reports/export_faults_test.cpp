// An export whose file write fails, with the failure injected through its writer: what the
// user is told for each, on any system and as any user.
#include <gtest/gtest.h>

#include <string>

#include "core/reports/csv.hpp"
#include "core/reports/export_write.hpp"
#include "platform/error.hpp"
#include "support/host.hpp"
#include "support/tempdir.hpp"

namespace qmk::export_ {
namespace {

Table one_row() {
    Table t{"x", {{"名稱", ColumnKind::Text}, {"大小", ColumnKind::Size}}, {}};
    t.rows.push_back({Cell::of_text("a"), Cell::of_num(10)});
    return t;
}

TEST(ExportFaults, EachFailureInTheUsersWords) {
    qmk::testing::TempDir dir;
    dir.mkdir("out");
    const std::string path = dir.native("out/report.csv");
    const std::string shown_folder = dir.native("out");
    constexpr int LOOP = 40;  // ELOOP: the name now leads through a link the system refuses
    struct Case {
        const char* what;
        Error error;
        std::string want_start;
        std::string want_end;
    };
    const Case cases[] = {
        {"access denied", Error::io(path + ": denied").with_code(wincode::ACCESS_DENIED),
         "沒有權限寫入「" + path + "」。請改存到「文件」或桌面。", ""},
        {"no space", Error::io(path + ": full").with_code(wincode::DISK_FULL), "",
         " 的空間不夠，沒有存好「" + path + "」（只剩 "},
        {"folder vanished", Error::not_found(path + ": gone").with_code(wincode::PATH_NOT_FOUND),
         "找不到要存檔的資料夾「" + shown_folder + "」。請重新選擇存檔位置。", ""},
        // No Windows code for it: the system's text (with the errno on POSIX, the system's own
        // number there), and no code after it.
        {"now a link", platform::error_from_errno(LOOP, path),
         "無法寫入「" + path + "」：" + platform::errno_text(LOOP) +
             (qmk::testing::windows_host() ? "" : " (os error " + std::to_string(LOOP) + ")"),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string written_to;
        std::string written;
        const FileWriter failing = [&](const std::string& p, std::string_view bytes,
                                       const platform::OutfileOptions& options) -> Status {
            EXPECT_FALSE(options.fail_as_disk_full);
            written_to = p;
            written = bytes;
            return c.error;
        };
        const Status s = write(Format::Csv, one_row(), nullptr, path, failing);
        ASSERT_FALSE(s);
        // The whole export was handed to the writer, to the path the user chose.
        EXPECT_EQ(written_to, path);
        EXPECT_EQ(written, write_csv(one_row()));
        EXPECT_EQ(s.error().code, c.error.code);
        const std::string& m = s.error().message;
        if (c.want_end.empty()) {
            EXPECT_EQ(m, c.want_start);
        } else {
            // The free space of the folder is shown: only its frame is fixed.
            EXPECT_NE(m.find(c.want_end), std::string::npos) << m;
            EXPECT_TRUE(m.ends_with("）。請改存到別顆磁碟，或先清出一些空間再匯出。")) << m;
        }
    }
}

}  // namespace
}  // namespace qmk::export_
