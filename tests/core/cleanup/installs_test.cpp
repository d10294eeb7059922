/*
 * Checks the three installs classifiers from their inputs. folder_flags judges one folder name
 * together with its parent and grandparent names. path_flags applies that judgement along a whole
 * path and ORs the flags it finds. node_modules_refusal first refuses paths inside installed
 * software, then decides whether the folder before node_modules is a project by asking an injected
 * existence callback. FakeFs answers those questions from a fixed set of paths and records each
 * one, so the tests can check which paths were asked, in what order and how many.
 */
#include "core/cleanup/installs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qmk::installs {
namespace {

// The rows fix how much each rule depends on context. A "program files" prefix counts under any
// parent, which is why "program filesx" and "program files old" are flagged but "program file" is
// not. "programs" counts only under appdata\local, npm only under appdata\roaming, and extensions
// only under the listed dot folders, matched exactly. Extension folders need a publisher dot and a
// version after a hyphen, and "--9" still passes. "nodejs" counts even with empty parents. All
// inputs here are already lower case.
TEST(InstallsTest, FolderFlagsTable) {
    // The field order matches folder_flags' argument order: grandparent, parent, name.
    struct Case {
        const char* grandparent;
        const char* parent;
        const char* name;
        uint8_t want;
    };
    const Case cases[] = {
        {"", "c:", "program files (x86)", INSTALLED},
        {"", "c:", "program files", INSTALLED},
        {"d:", "backup", "program files old", INSTALLED},
        {"", "c:", "program file", 0},
        {"", "c:", "program filesx", INSTALLED},
        {"appdata", "local", "programs", INSTALLED},
        {"appdata", "local", "program", 0},
        {"x", "local", "programs", 0},
        {"appdata", "roaming", "npm", INSTALLED},
        {"appdata", "local", "npm", 0},
        {"x", "resources", "app", INSTALLED},
        {"user", ".vscode-server", "extensions", INSTALLED},
        {"user", ".vscode", "extensions", INSTALLED},
        {"user", ".vscode-insiders", "extensions", INSTALLED},
        {"user", ".cursor", "extensions", INSTALLED},
        {"user", ".kiro", "extensions", INSTALLED},
        {"user", ".windsurf", "extensions", INSTALLED},
        {"user", ".antigravity", "extensions", INSTALLED},
        {"user", ".cursorx", "extensions", 0},
        {"user", ".vscod", "extensions", 0},
        {"app", "resources", "extensions", 0},
        {"x", "extensions", "ms-python.python-2024.1.0", INSTALLED},
        {"x", "extensions", "ms-python.python-2024.1.0-win32-x64", INSTALLED},
        {"x", "extensions", "publisher.tool-1.2.3", INSTALLED},
        {"x", "extensions", "ms-python.python", 0},
        {"x", "extensions", ".cache-1", 0},
        {"x", "extensions", "tool-1.2", 0},
        {"x", "extensions", "publisher.tool-beta", 0},
        {"x", "extensions", "publisher.tool--9", INSTALLED},
        {"", "", "nodejs", INSTALLED},
        {"a", "b", "nodejs", INSTALLED},
        {"x", ".cache", "codex-runtimes", INSTALLED},
        {"anything", "editor", "data", INSTALLED},
        {"x", "nvm", "v18.1.0", INSTALLED},
        {"x", "nvm", "v2", INSTALLED},
        {"x", "nvm", "version", 0},
        {"x", "nvm", "v", 0},
        {"lib", "python3.12", "site-packages", SITE_PACKAGES},
        {"lib", "python3.12", "site-packages-old", 0},
        {"", "", "", 0},
    };
    for (const Case& c : cases) {
        // The trace labels any failure with the row's three names, because one loop checks every
        // row.
        SCOPED_TRACE(std::string(c.grandparent) + " | " + c.parent + " | " + c.name);
        EXPECT_EQ(folder_flags(c.grandparent, c.parent, c.name), c.want);
    }
}

// path_flags accepts forward slashes, backslashes, UNC shares and upper case. In the
// doubled-backslash row, the empty pieces between separators do not break the AppData, Local,
// Programs chain. The Program Files row shows that flags from different components combine into
// INSTALLED | SITE_PACKAGES. The Windows folder names are also matched inside a POSIX home.
TEST(InstallsTest, PathFlags) {
    struct Case {
        const char* path;
        uint8_t want;
    };
    const Case cases[] = {
        {"C:/Users/Me/AppData/Local/Programs/Tool/x", INSTALLED},
        {"C:\\Program Files\\Python\\Lib\\site-packages", INSTALLED | SITE_PACKAGES},
        {"", 0},
        {"C:\\Users\\Me\\Documents", 0},
        {"\\\\server\\share\\nodejs\\x", INSTALLED},
        {"C:\\\\Users\\\\Me\\\\AppData\\\\Local\\\\Programs", INSTALLED},
        {"/home/me/.local/lib/python3.12/site-packages/pkg", SITE_PACKAGES},
        {"/home/me/AppData/Roaming/npm/node_modules", INSTALLED},
        {"C:\\PROGRAM FILES (X86)\\Steam", INSTALLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_flags(c.path), c.want);
    }
}

// These counts pin both refusal texts, so any edit to their wording has to update the numbers
// here.
TEST(InstallsTest, RefusalTextsHaveTheirLengths) {
    EXPECT_EQ(REFUSAL_INSTALLED.size(), 98u);
    EXPECT_EQ(REFUSAL_NOT_PROJECT.size(), 185u);
}

// Records the questions and answers from a fixed set of existing paths.
struct FakeFs {
    // Paths for which the callback answers true. Anything else counts as absent.
    std::set<std::string> present;
    // Every question, in the order asked, including repeats across calls that share one FakeFs.
    std::vector<std::string> asked;
    // The lambda captures this, so the FakeFs must outlive every use of the returned function.
    // Each block below keeps the function inside the FakeFs's own scope.
    std::function<bool(std::string_view)> fn() {
        return [this](std::string_view p) {
            asked.emplace_back(p);
            return present.count(std::string(p)) != 0;
        };
    }
};

// Each block uses a fresh FakeFs, except the last one. A project needs package.json plus at least
// one of the other names asked, such as .git or a lock file. A missing package.json ends the
// questions at once. When package.json is present, all eight names are asked even if none of the
// others exists. The project folder is whatever comes before the first node_modules, matched
// without regard to case.
TEST(InstallsTest, NodeModulesRefusal) {
    {
        SCOPED_TRACE("installed program: text A, no questions");
        FakeFs fs;
        EXPECT_EQ(node_modules_refusal("C:\\Program Files\\nodejs\\node_modules\\npm", fs.fn()),
                  REFUSAL_INSTALLED);
        // The installed check runs before any file system question, so a refusal here costs no
        // disk access.
        EXPECT_TRUE(fs.asked.empty());
    }
    {
        SCOPED_TRACE("project with package.json and .git: no refusal after all 8 questions");
        FakeFs fs;
        fs.present = {"D:\\proj\\package.json", "D:\\proj\\.git"};
        EXPECT_EQ(node_modules_refusal("D:\\proj\\Node_Modules\\x", fs.fn()), std::nullopt);
        ASSERT_EQ(fs.asked.size(), 8u);
        EXPECT_EQ(fs.asked[0], "D:\\proj\\package.json");
        EXPECT_EQ(fs.asked[1], "D:\\proj\\package-lock.json");
        EXPECT_EQ(fs.asked[7], "D:\\proj\\.git");
    }
    {
        SCOPED_TRACE("no package.json: text B after one question");
        FakeFs fs;
        EXPECT_EQ(node_modules_refusal("D:\\proj\\node_modules\\x", fs.fn()), REFUSAL_NOT_PROJECT);
        EXPECT_EQ(fs.asked, std::vector<std::string>{"D:\\proj\\package.json"});
    }
    {
        SCOPED_TRACE("package.json without a lock file: text B");
        FakeFs fs;
        fs.present = {"D:\\proj\\package.json"};
        EXPECT_EQ(node_modules_refusal("D:/proj/node_modules", fs.fn()), REFUSAL_NOT_PROJECT);
        EXPECT_EQ(fs.asked.size(), 8u);
    }
    {
        SCOPED_TRACE("no node_modules: nothing asked");
        FakeFs fs;
        EXPECT_EQ(node_modules_refusal("D:\\proj\\src\\x", fs.fn()), std::nullopt);
        EXPECT_TRUE(fs.asked.empty());
    }
    {
        SCOPED_TRACE("only the first node_modules is judged");
        FakeFs fs;
        fs.present = {"D:\\a\\package.json", "D:\\a\\yarn.lock"};
        EXPECT_EQ(node_modules_refusal("D:\\a\\node_modules\\b\\node_modules\\c", fs.fn()),
                  std::nullopt);
        EXPECT_EQ(fs.asked.front(), "D:\\a\\package.json");
    }
    {
        SCOPED_TRACE("site-packages on the way: text A");
        FakeFs fs;
        EXPECT_EQ(node_modules_refusal("C:\\py\\Lib\\site-packages\\x\\node_modules", fs.fn()),
                  REFUSAL_INSTALLED);
    }
    {
        SCOPED_TRACE("node_modules as the first component: project folder is empty");
        FakeFs fs;
        EXPECT_EQ(node_modules_refusal("node_modules\\x", fs.fn()), REFUSAL_NOT_PROJECT);
        // With an empty project folder, the separator is still joined on, which gives
        // "\package.json".
        EXPECT_EQ(fs.asked, std::vector<std::string>{"\\package.json"});
    }
    {
        SCOPED_TRACE("POSIX path: questions keep the POSIX separator");
        FakeFs fs;
        fs.present = {"/home/me/proj/package.json", "/home/me/proj/pnpm-lock.yaml"};
        EXPECT_EQ(node_modules_refusal("/home/me/proj/node_modules/x", fs.fn()), std::nullopt);
        EXPECT_EQ(fs.asked.front(), "/home/me/proj/package.json");
        // This call reuses the same FakeFs, and the extension-folder name a.b-1.0 makes the path
        // installed before any question is asked.
        EXPECT_EQ(node_modules_refusal("/home/me/.vscode/extensions/a.b-1.0/node_modules", fs.fn()),
                  REFUSAL_INSTALLED);
    }
}

}  // namespace
}  // namespace qmk::installs
