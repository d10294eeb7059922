// The delete engine's failure paths, with the failures injected through its
// remover: no other user, mount or attribute is needed, so these run as any
// user and on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <utility>

#include "core/fileops/ops.hpp"
#include "platform/remove.hpp"
#include "support/jail.hpp"
#include "support/tempdir.hpp"

namespace qmk::ops {
namespace {

namespace fs = std::filesystem;
using platform::Descent;
using platform::HeldFolder;
using platform::RemovalTree;
using platform::TreeListing;
using testing::JailScope;
using testing::TempDir;

// The failures a user meets, as the backends report them.
Error access_denied(const std::string& what) {
    // The ACCESS_DENIED code rides along with the message; the precheck cases read it back as
    // `os_error`, and a lone file failing this way is expected to get the no-permission sentence.
    return Error::io(what + ": access denied").with_code(wincode::ACCESS_DENIED);
}
// On a lone file this error is expected to give the "unknown reason" sentence, unlike the other
// three makers, so DISK_FULL has no sentence of its own there.
Error no_space(const std::string& what) {
    return Error::io(what + ": no space left").with_code(wincode::DISK_FULL);
}
// Built with `Error::not_found` rather than `Error::io`; a lone file failing this way is expected
// to read as not found.
Error vanished(const std::string& what) {
    return Error::not_found(what + ": not found").with_code(wincode::FILE_NOT_FOUND);
}
// PATH_NOT_FOUND is the code the precheck case for a folder that became a link expects back as
// `os_error`.
Error now_a_link(const std::string& what) {
    return Error::io(what + ": no longer the folder that was listed")
        .with_code(wincode::PATH_NOT_FOUND);
}

using MakeError = Error (*)(const std::string&);

// Where a failure is injected.
enum class Act { RemoveEntry, Hold, List, RemoveFolder };

// The real remover, with the acts named in `fails` (by the name of the entry
// or folder they act on) failing before anything is touched.
class FaultyRemover final : public platform::Remover {
  public:
    // Keyed by act and bare name, not path, so a fault on "d" hits every entry or folder named d
    // at any depth; a name without a key lets the act through to the real remover.
    std::map<std::pair<Act, std::string>, MakeError> fails;

    // A listing fault returns before the base listing runs, so the folder's entries are never
    // counted; that is why the "folder unreadable" case fails with 0 bytes.
    Status list(const RemovalTree& tree, TreeListing& l, uint32_t folder, Descent& d) override {
        if (auto e = fault(Act::List, l.folders[folder].name))
            return (*e)(tree.folder_path(l, folder));
        return Remover::list(tree, l, folder, d);
    }
    Result<HeldFolder> hold(const RemovalTree& tree, const TreeListing& l, uint32_t folder,
                            Descent& d) override {
        if (auto e = fault(Act::Hold, l.folders[folder].name))
            return (*e)(tree.folder_path(l, folder));
        return Remover::hold(tree, l, folder, d);
    }
    // Splits [first, last) into runs of entries with no fault, each handed to the base in one
    // call, and reports each faulting entry alone through `done`. Example: entries x, bad, y with
    // first 0 and last 3: [0,1) goes to the base, entry 1 is reported failed, then [2,3) goes to
    // the base.
    void remove_entries(const RemovalTree& tree, const Result<HeldFolder>& dir,
                        const TreeListing& l, size_t first, size_t last,
                        const RemovalTree::Proceed& proceed,
                        const RemovalTree::Done& done) override {
        // The entries between two failing ones go to the real remover as one run.
        size_t i = first;
        while (i < last) {
            size_t end = i;
            while (end < last && !fault(Act::RemoveEntry, l.entries[end].name)) ++end;
            // Skips an empty run, as when the first entry faults, so the base is never called with
            // i == end.
            if (end > i) Remover::remove_entries(tree, dir, l, i, end, proceed, done);
            // Reaching `last` means no faulting entry is left; otherwise `end` indexes one.
            if (end == last) break;
            // `proceed` is asked before the injected failure is reported; when it declines, the
            // entry is reported as cancelled instead.
            if (proceed(end)) {
                // The second lookup cannot be empty: the inner loop stopped at this index only
                // because it found a fault.
                done(end, (*fault(Act::RemoveEntry, l.entries[end].name))(tree.entry_path(l, end)));
            } else {
                done(end, Error::cancelled("stopped"));
            }
            // Resumes after the faulting entry, so one failure never keeps the entries behind it
            // from going.
            i = end + 1;
        }
    }
    // Only the removal of the folder itself fails; its contents were handled by the earlier acts,
    // so in the empty-folder case just root/e remains.
    Status remove_folder(const RemovalTree& tree, const TreeListing& l, uint32_t folder,
                         Descent& d) override {
        if (auto e = fault(Act::RemoveFolder, l.folders[folder].name))
            return (*e)(tree.folder_path(l, folder));
        return Remover::remove_folder(tree, l, folder, d);
    }
    // Gets a whole path rather than listing indexes, so the name to look up is cut from the path.
    Status remove_entry(std::string_view path) override {
        const size_t cut = path.find_last_of("/\\");
        // For example "t/root/d/b.bin" gives "b.bin"; a path with no '/' or '\' is used whole.
        const std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
        if (auto e = fault(Act::RemoveEntry, name)) return (*e)(std::string(path));
        return Remover::remove_entry(path);
    }

  private:
    // Only returns the maker; the error is built by the caller, so a lookup alone changes nothing.
    std::optional<MakeError> fault(Act act, const std::string& name) const {
        auto it = fails.find({act, name});
        if (it == fails.end()) return std::nullopt;
        return it->second;
    }
};

// root/a.txt (4 bytes), root/d/b.bin (5000), root/d/sub/c.txt (9), root/e (empty).
struct Tree {
    // Declared before `root` so it is constructed first; `root`'s initializer calls its mkdir, and
    // reordering the two members would use it unbuilt.
    TempDir t;
    std::string root = t.mkdir("root");
    Tree() {
        t.write("root/a.txt", "1234");
        t.write("root/d/b.bin", std::string(5000, 'b'));
        t.write("root/d/sub/c.txt", "ccccccccc");
        t.mkdir("root/e");
    }
};

TEST(DeleteFaults, TreeReportsWhatStayed) {
    struct Case {
        const char* what;
        Act act;
        const char* name;
        MakeError error;
        uint64_t failed;
        uint64_t failed_bytes;
        const char* first_failure;  // relative to the test folder
        uint64_t deleted_files;
        uint64_t deleted_bytes;
        std::vector<const char*> left;  // what still stands
    };
    const Case cases[] = {
        {"file access denied",
         Act::RemoveEntry,
         "b.bin",
         access_denied,
         1,
         5000,
         "root/d/b.bin",
         2,
         13,
         {"root/d/b.bin"}},
        {"file no space",
         Act::RemoveEntry,
         "a.txt",
         no_space,
         1,
         4,
         "root/a.txt",
         2,
         5009,
         {"root/a.txt"}},
        {"file vanished",
         Act::RemoveEntry,
         "c.txt",
         vanished,
         1,
         9,
         "root/d/sub/c.txt",
         2,
         5004,
         {"root/d/sub/c.txt"}},
        {"folder now a link",
         Act::Hold,
         "d",
         now_a_link,
         1,
         5000,
         "root/d/b.bin",
         2,
         13,
         {"root/d/b.bin"}},
        {"folder unreadable",
         Act::List,
         "d",
         access_denied,
         1,
         0,
         "root/d",
         1,
         4,
         {"root/d/b.bin", "root/d/sub/c.txt"}},
        {"folder vanished from the listing",
         Act::List,
         "sub",
         vanished,
         1,
         0,
         "root/d/sub",
         2,
         5004,
         {"root/d/sub/c.txt"}},
        {"empty folder access denied",
         Act::RemoveFolder,
         "e",
         access_denied,
         1,
         0,
         "root/e",
         3,
         5013,
         {"root/e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree per case, since each delete removes most of the previous one.
        Tree s;
        JailScope jail(s.t.path());
        FaultyRemover remover;
        remover.fails[{c.act, c.name}] = c.error;
        const Cancel cancel{false};
        uint64_t per_file = 0;
        const DeleteReport r = delete_tree(
            s.root, cancel, [&](uint64_t n) { per_file += n; }, [](const Step&) {}, remover);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.failed_bytes, c.failed_bytes);
        ASSERT_TRUE(r.first_failure);
        EXPECT_EQ(*r.first_failure, s.t.native(c.first_failure));
        EXPECT_EQ(r.deleted_files, c.deleted_files);
        EXPECT_EQ(r.deleted_bytes, c.deleted_bytes);
        // The per-file callback's running sum must add up to the report's `deleted_bytes`.
        EXPECT_EQ(per_file, r.deleted_bytes);
        EXPECT_FALSE(r.cancelled);
        EXPECT_FALSE(r.refused);
        for (const char* rel : c.left) EXPECT_TRUE(fs::exists(s.t / rel)) << rel;
        // Everything else went: the folders that hold nothing that stayed as well.
        EXPECT_EQ(fs::exists(s.t / "root/e"), c.act == Act::RemoveFolder);
    }
}

// The precheck names the first path it cannot clear: a failed listing of d names the folder, while
// a failed hold of sub names the file inside it, root/d/sub/c.txt.
TEST(DeleteFaults, PrecheckNamesTheFirstBlock) {
    struct Case {
        const char* what;
        Act act;
        const char* name;
        MakeError error;
        const char* blocked;
        uint32_t code;
    };
    const Case cases[] = {
        {"unreadable folder", Act::List, "d", access_denied, "root/d", wincode::ACCESS_DENIED},
        {"folder now a link", Act::Hold, "sub", now_a_link, "root/d/sub/c.txt",
         wincode::PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree s;
        FaultyRemover remover;
        remover.fails[{c.act, c.name}] = c.error;
        const Cancel cancel{false};
        const Precheck p = check_deletable(
            s.root, cancel, [](const Step&) {}, remover);
        ASSERT_TRUE(p.blocked);
        EXPECT_EQ(*p.blocked, s.t.native(c.blocked));
        // `os_error` is signed, so the unsigned wincode is cast before comparing.
        EXPECT_EQ(p.os_error, static_cast<int32_t>(c.code));
        EXPECT_TRUE(fs::exists(s.t / "root/d/sub/c.txt"));  // a check changes nothing
    }
}

// A failure on a lone file picks a sentence by its cause, while any failure inside a folder target
// gives PARTLY whatever the cause; root/e, given second, shows that the first item's failure does
// not stop the rest.
TEST(DeleteFaults, ChosenPathsSayWhyInTheUsersWords) {
    constexpr std::string_view NO_PERMISSION = "沒有權限刪除（可能是系統或其他使用者的檔案）。";
    constexpr std::string_view NOT_FOUND = "找不到這個項目（可能已經被刪除或移動）。";
    constexpr std::string_view UNKNOWN = "無法刪除（原因不明）。";
    constexpr std::string_view PARTLY =
        "資料夾裡有檔案正在被其他程式使用或沒有權限，所以沒有整個刪除。";
    struct Case {
        const char* what;
        Act act;
        const char* name;
        MakeError error;
        std::string_view text;  // for root/a.txt, then for root/d
        bool folder;
    };
    const Case cases[] = {
        {"file access denied", Act::RemoveEntry, "a.txt", access_denied, NO_PERMISSION, false},
        {"file vanished", Act::RemoveEntry, "a.txt", vanished, NOT_FOUND, false},
        {"file no space", Act::RemoveEntry, "a.txt", no_space, UNKNOWN, false},
        {"file in a folder access denied", Act::RemoveEntry, "b.bin", access_denied, PARTLY, true},
        {"folder inside now a link", Act::Hold, "sub", now_a_link, PARTLY, true},
        {"folder inside no space", Act::RemoveFolder, "sub", no_space, PARTLY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree s;
        JailScope jail(s.t.path());
        FaultyRemover remover;
        remover.fails[{c.act, c.name}] = c.error;
        const std::string other = s.t.native("root/e");
        const std::string target = s.t.native(c.folder ? "root/d" : "root/a.txt");
        Cancel stop{false};
        // The callback approves every item, so both paths are attempted.
        const auto out = delete_paths(
            {target, other}, stop, [](size_t, size_t) { return true; }, remover);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FALSE(out[0].ok);
        EXPECT_EQ(out[0].path, target);
        EXPECT_EQ(out[0].error, std::string(c.text));
        EXPECT_TRUE(fs::exists(target));
        // One failure stops nothing after it.
        EXPECT_TRUE(out[1].ok);
        EXPECT_FALSE(fs::exists(other));
    }
}

}  // namespace
}  // namespace qmk::ops
