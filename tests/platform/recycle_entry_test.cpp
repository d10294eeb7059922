// Taking one item out of a Windows Recycle Bin folder: the only removal the
// gate allows inside "$Recycle.Bin", so everything around it stays refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs.hpp"
#include "platform/remove.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

using testing::TempDir;

TEST(RecycleEntry, OneItemOfARecycleBinFolderAndNothingElse) {
    if (!testing::windows_host()) GTEST_SKIP() << "the Recycle Bin folder is Windows's own layout";
    TempDir t;
    testing::JailScope jail(t.path());
    t.write("$Recycle.Bin/S-1-5-21-7/$RAB.txt", "item");
    t.write("$Recycle.Bin/S-1-5-21-7/$IAB.txt", std::string(40, 'i'));
    t.write("$Recycle.Bin/S-1-5-21-7/$RCD/inner/deep.txt", "deep");
    t.write("$Recycle.Bin/S-1-5-21-7/$R", "bare");
    t.write("$Recycle.Bin/S-1-5-21-7/desktop.ini", "x");
    t.write("$Recycle.Bin/S-1-5-21-7/$RCD2/$RX", "x");
    t.write("plain/S-1-5-21-7/$RAB.txt", "x");
    t.write("$Recycle.Bin/$RTOP", "x");
    const std::string bin = t.native("$Recycle.Bin/S-1-5-21-7");
    struct Case {
        std::string dir, sub, name;
    };
    const Case removed[] = {
        {bin, "", "$RAB.txt"}, {bin, "", "$IAB.txt"}, {bin, "", "$RCD"}, {bin, "", "$R"}};
    for (const Case& c : removed) {
        SCOPED_TRACE(c.name);
        const Status s = remove_trash_entry(c.dir, c.sub, c.name);
        EXPECT_TRUE(s) << s.error().message;
        EXPECT_FALSE(exists(bin + "\\" + c.name));
    }
    const Case refused[] = {
        {bin, "", "desktop.ini"},
        {bin, "files", "$RCD2"},
        {bin, "", "$RCD2\\$RX"},
        {bin, "", "$r"},
        {bin, "", ""},
        {t.native("plain/S-1-5-21-7"), "", "$RAB.txt"},
        {t.native("$Recycle.Bin"), "", "$RTOP"},
        {bin + "\\$RCD2", "", "$RX"},
        {"$Recycle.Bin\\S-1-5-21-7", "", "$RCD2"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.dir + " | " + c.sub + " | " + c.name);
        EXPECT_FALSE(remove_trash_entry(c.dir, c.sub, c.name));
    }
    for (const char* kept :
         {"$Recycle.Bin/S-1-5-21-7/desktop.ini", "$Recycle.Bin/S-1-5-21-7/$RCD2/$RX",
          "plain/S-1-5-21-7/$RAB.txt", "$Recycle.Bin/$RTOP"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(exists(t.native(kept)));
    }
    EXPECT_FALSE(remove_trash_entry(bin, "", "$Rmissing"));
}

}  // namespace
}  // namespace qmk::platform
