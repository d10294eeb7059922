/*
 * Tests how the data folder is worked out from environment variables. An override comes from the
 * current variable, or else from the legacy one. `data_file` joins a name onto the folder.
 * `user_data_dir` picks a folder under LOCALAPPDATA, or under the POSIX fallbacks, and chooses
 * between the new and the legacy folder name. `test_hook` reads a hook variable only when hooks
 * are switched on. Each case sets its variables through an EnvGuard, which puts the environment
 * back when the guard ends, so no case sees another's values.
 */
#include "core/common/datadir.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/env_guard.hpp"
#include "support/host.hpp"
#include "support/tempdir.hpp"

namespace qmk {
namespace {

using qmk::testing::TempDir;

// Sets each variable to its value, or removes it where the value is null, until `env` ends.
void put(testing::EnvGuard& env, std::initializer_list<std::pair<const char*, const char*>> vars) {
    // A null value unsets the variable, so a case can tell an absent variable apart from one set
    // to the empty string.
    for (auto [name, value] : vars) {
        if (value)
            env.set(name, value);
        else
            env.unset(name);
    }
}

// An empty current variable counts as unset and lets the legacy one through. A set current
// variable wins, a single space is kept untrimmed, and with no override `data_dir` falls back to
// `user_data_dir`.
TEST(DataDir, Override) {
    struct Case {
        const char* current;
        const char* legacy;
        std::optional<std::string> want;
    } cases[] = {
        {nullptr, nullptr, std::nullopt}, {"", "/old", "/old"},      {"/new", "/old", "/new"},
        {"", "", std::nullopt},           {nullptr, "/old", "/old"}, {" ", nullptr, " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current ? c.current : "-") + "|" + (c.legacy ? c.legacy : "-"));
        testing::EnvGuard env;
        put(env, {{"FERROVANE_DATA_DIR", c.current}, {"RS_QUAYMARK_DATA_DIR", c.legacy}});
        EXPECT_EQ(data_dir_override(), c.want);
        if (c.want)
            EXPECT_EQ(data_dir(), *c.want);
        else
            EXPECT_EQ(data_dir(), user_data_dir());
    }
}

TEST(DataDir, FileInTheDataFolder) {
    // Every cache and list file is named through here: one "/" between folder and name.
    const struct {
        const char* dir;
        const char* want;
    } cases[] = {
        {"/data", "/data/hash-cache.bin"},
        {"/data/", "/data/hash-cache.bin"},
        {"/", "/hash-cache.bin"},
        {"C:\\Users\\me\\Ferrovane", "C:\\Users\\me\\Ferrovane/hash-cache.bin"},
    };
    // A trailing "/" is not doubled, and a Windows path with backslashes still gets a "/" before
    // the name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        testing::EnvGuard env("FERROVANE_DATA_DIR", c.dir);
        EXPECT_EQ(data_file("hash-cache.bin"), c.want);
    }
}

TEST(DataDir, UserFolderUnderTheBase) {
    TempDir base;
    testing::EnvGuard env;
    // The override is set here to show that it does not change `user_data_dir`.
    put(env, {{"LOCALAPPDATA", base.path().c_str()}, {"FERROVANE_DATA_DIR", "/override"}});
    // Neither exists: the new name, and nothing is created.
    EXPECT_EQ(user_data_dir(), base / "Ferrovane");
    EXPECT_FALSE(platform::exists(base / "Ferrovane"));
    // Only the older folder: it is used.
    base.mkdir("rs-quaymark");
    EXPECT_EQ(user_data_dir(), base / "rs-quaymark");
    // The new one exists too, even as a file: the new one wins.
    base.write("Ferrovane", "x");
    // An entry with the new name wins once it exists, whatever kind of entry it is. The legacy
    // name counts only while the new one is absent.
    EXPECT_EQ(user_data_dir(), base / "Ferrovane");

    TempDir other;
    testing::EnvGuard env2;
    put(env2, {{"LOCALAPPDATA", other.path().c_str()}});
    // A legacy entry that is a file, not a folder, is passed over in favour of the new name.
    other.write("rs-quaymark", "a file, not a folder");
    EXPECT_EQ(user_data_dir(), other / "Ferrovane");
}

TEST(DataDir, BaseFolderWithoutLocalAppData) {
    if (qmk::testing::windows_host())
        GTEST_SKIP() << "HOME and XDG_DATA_HOME are the POSIX fallbacks; Windows has LOCALAPPDATA";
    TempDir home;
    struct Case {
        const char* local;
        const char* xdg;
        const char* home;
        std::string want;
    } cases[] = {
        {"", "/x/data", home.path().c_str(), "Ferrovane"},
        {nullptr, "/x/data", home.path().c_str(), "/x/data/Ferrovane"},
        {nullptr, "relative/data", home.path().c_str(), home / ".local/share/Ferrovane"},
        {nullptr, nullptr, home.path().c_str(), home / ".local/share/Ferrovane"},
        {nullptr, "", "relative-home", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        testing::EnvGuard env;
        put(env, {{"LOCALAPPDATA", c.local}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
        std::string got = user_data_dir();
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want);
        } else {
            // No usable HOME: the account's home folder, never a fixed name
            // in the shared temporary folder.
            EXPECT_NE(got, platform::temp_dir() + "/Ferrovane");
            // The folder name is nine characters, so the path must end in it and start at the
            // root. This needs `got` to be at least nine characters long.
            EXPECT_EQ(got.substr(got.size() - 9), "Ferrovane");
            EXPECT_EQ(got.front(), '/');
        }
    }
}

TEST(DataDir, TestHooks) {
    if (qmk::testing::windows_host())
        GTEST_SKIP()
            << "the cases hold non-UTF-8 bytes and POSIX paths; the Windows environment is UTF-16";
    struct Case {
        const char* hooks;
        const char* override_dir;
        const char* value;
        std::optional<std::string> want;
    } cases[] = {
        {"1", "/data", "5", "5"},
        {"1", "/data", "", std::nullopt},
        {"1", nullptr, "5", std::nullopt},
        {"true", "/data", "5", std::nullopt},
        {" 1", "/data", "5", std::nullopt},
        {"01", "/data", "5", std::nullopt},
        {nullptr, "/data", "5", std::nullopt},
        {"1", "/data", "bad\xff", std::nullopt},
        {"1", "/data", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hooks ? c.hooks : "-") + "|" + (c.value ? c.value : "-"));
        testing::EnvGuard env;
        put(env, {{"FERROVANE_TEST_HOOKS", c.hooks},
                  {"FERROVANE_DATA_DIR", c.override_dir},
                  {"RS_QUAYMARK_DATA_DIR", nullptr},
                  {"FERROVANE_TEST_DISK_FULL", c.value}});
        EXPECT_EQ(test_hook("FERROVANE_TEST_DISK_FULL"), c.want);
    }
}

}  // namespace
}  // namespace qmk
