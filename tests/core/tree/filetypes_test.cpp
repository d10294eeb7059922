/*
 * Tests file-extension keys, the category table, cache-folder names and the extension registry.
 * ExtKey turns a name's last extension into a case-folded key, ext_category maps exact extension
 * text to a small number, and ExtRegistry hands out ids in order of first sight. scan::ext_type
 * answers through a per-thread cache in front of the process-wide registry from ExtRegistry::init.
 * The later tests check that cache and registry always give the same answer, including when many
 * threads register at once.
 */
#include "core/tree/filetypes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qmk {
namespace {

// The extension is the text after the last dot, lower-cased: a leading dot counts, while a
// trailing dot or no dot gives none. Sixteen or more characters, non-ASCII letters or control
// bytes, including 0x7F, give none, while hyphens and spaces are kept.
TEST(ExtKeyTest, ExtensionRules) {
    struct Case {
        std::string name;
        std::optional<std::string> ext;
    };
    const Case cases[] = {
        {"photo.JPG", "jpg"},
        {"photo.jpg", "jpg"},
        {".gitignore", "gitignore"},
        {"archive.tar.gz", "gz"},
        {"Makefile", std::nullopt},
        {"README", std::nullopt},
        {"name.", std::nullopt},
        {"x.abcdefghijklmnop", std::nullopt},      // 16 characters
        {"x.abcdefghijklmno", "abcdefghijklmno"},  // 15
        {"x.caf\xC3\xA9", std::nullopt},           // non-ASCII letter
        {"x.a\nb", std::nullopt},                  // control character
        {"x.a\tb", std::nullopt},
        {"x.ab\x7F", std::nullopt},
        {"x.REGTRANS-MS", "regtrans-ms"},
        {"a.b c", "b c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = ExtKey::from_name(c.name);
        ASSERT_EQ(k.has_value(), c.ext.has_value());
        // The wide form copies the ASCII names byte by byte. The one UTF-8 case is replaced with
        // the real U+00E9 string, so from_wide must also reject a single non-ASCII character, and
        // both forms must give equal keys.
        std::u16string wide(c.name.begin(), c.name.end());
        if (c.name.find('\xC3') != std::string::npos) wide = u"x.caf\u00E9";
        auto kw = ExtKey::from_wide(wide);
        ASSERT_EQ(kw.has_value(), c.ext.has_value());
        if (!k) continue;
        EXPECT_EQ(k->text(), *c.ext);
        EXPECT_EQ(*k, *kw);
    }
    // Keys from differently cased names compare equal. An upper-case non-ASCII letter is rejected
    // rather than folded.
    EXPECT_EQ(*ExtKey::from_name("photo.JPG"), *ExtKey::from_name("PHOTO.jpg"));
    EXPECT_FALSE(ExtKey::from_wide(u"x.\u00C4bc").has_value());
}

TEST(ExtCategory, Table) {
    struct Case {
        const char* ext;
        uint8_t cat;
    };
    const Case cases[] = {
        {"mp4", 1},
        {"webm", 1},
        {"jpg", 2},
        {"ktx2", 2},
        {"flac", 3},
        {"md", 4},
        {"log", 4},
        {"key", 4},
        {"numbers", 4},
        {"gz", 5},
        {"unitypackage", 5},
        {"qcow2", 5},
        {"a", 6},
        {"safetensors", 6},
        {"mat", 7},
        {"gitignore", 7},
        {"gitattributes", 7},
        {"tlog", 8},
        {"lastbuildstate", 8},
        {"etl", 9},
        {"evtx", 9},
        {"regtrans-ms", 9},
        {"JPG", 0},
        {"xyz", 0},
        {"", 0},
        {"incremental", 8},
        {"abcdefghijklmno", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(tree::ext_category(c.ext), c.cat);
    }
    EXPECT_EQ(tree::name_category("Report.PDF"), 4);
    EXPECT_EQ(tree::name_category("archive.tar.gz"), 5);
    EXPECT_EQ(tree::name_category("Makefile"), 0);
}

// Only exact lower-case names match. Different case, a trailing space, the similar venv, .git and
// the empty name do not.
TEST(CacheDirNames, ExactLowerCaseNames) {
    for (const char* n : {".tox", ".next", ".nuxt", ".venv", ".vite", ".turbo", ".gradle",
                          ".angular", "__pycache__", ".mypy_cache", ".ruff_cache", ".pnpm-store",
                          ".svelte-kit", "node_modules", ".pytest_cache", ".parcel-cache"}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(tree::is_cache_dir_name(n));
    }
    for (const char* n : {"Node_Modules", "node_modules ", "venv", ".git", "", "target"}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(tree::is_cache_dir_name(n));
    }
}

// Builds a key through from_name with a stem in front, and dereferences the result, so it assumes
// the extension is one from_name accepts.
ExtKey key_of(const std::string& ext) { return *ExtKey::from_name("f." + ext); }

// Id 0 is reserved with empty text, so a fresh snapshot has one entry. JPG and jpg share id 1
// because keys are folded, and ids then follow in order up to 4095. After that every new extension
// gets id 0 with its category kept and no text added, so the snapshot stays at 4096 entries.
TEST(ExtRegistryTest, IdsInOrderOfFirstSightUpTo4095) {
    ExtRegistry reg;
    EXPECT_EQ(reg.snapshot(), std::vector<std::string>{""});
    EXPECT_EQ(reg.lookup_or_add(key_of("JPG")), (ExtType{1, 2}));
    EXPECT_EQ(reg.lookup_or_add(key_of("zzz")), (ExtType{2, 0}));
    EXPECT_EQ(reg.lookup_or_add(key_of("jpg")), (ExtType{1, 2}));
    for (int i = 3; i <= 4095; ++i) {
        ASSERT_EQ(reg.lookup_or_add(key_of("e" + std::to_string(i))).id, i);
    }
    // The 4096th distinct extension and later ones: id 0, category kept, and
    // the same answer every time.
    EXPECT_EQ(reg.lookup_or_add(key_of("pdf")), (ExtType{0, 4}));
    EXPECT_EQ(reg.lookup_or_add(key_of("mkv")), (ExtType{0, 1}));
    EXPECT_EQ(reg.lookup_or_add(key_of("pdf")), (ExtType{0, 4}));
    auto texts = reg.snapshot();
    ASSERT_EQ(texts.size(), 4096u);
    EXPECT_EQ(texts[1], "jpg");
    EXPECT_EQ(texts[4095], "e4095");
}

// The first call registers the extension. The registry must then hold the same id and text, and
// init must return one object every time.
TEST(ExtRegistryTest, ProcessRegistryAndThreadCacheAgree) {
    const ExtKey k = key_of("qmkunittest1");
    const ExtType first = scan::ext_type(k);
    EXPECT_GT(first.id, 0);
    EXPECT_EQ(scan::ext_type(k), first);  // from this thread's cache
    EXPECT_EQ(ExtRegistry::init().lookup_or_add(k), first);
    EXPECT_EQ(ExtRegistry::init().snapshot().at(first.id), "qmkunittest1");
    EXPECT_EQ(&ExtRegistry::init(), &ExtRegistry::init());
}

// The thread's cache holds a small table of recent answers: more extensions than it has
// slots, met in turns, must each still get the registry's own answer.
TEST(ExtRegistryTest, ThreadCacheAnswersEveryExtensionAsTheRegistry) {
    // Stepping by 37, which shares no factor with 1500, visits every extension once per round in a
    // scattered order. The round*11 shift changes that order between rounds, so cached slots keep
    // being replaced.
    constexpr int EXTS = 1500;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < EXTS; ++i) {
            const int e = (i * 37 + round * 11) % EXTS;
            const ExtKey k = key_of("tc" + std::to_string(e));
            SCOPED_TRACE(e);
            ASSERT_EQ(scan::ext_type(k), ExtRegistry::init().lookup_or_add(k));
        }
    }
    EXPECT_EQ(scan::ext_type(key_of("jpg")).category, 2);
}

// Many threads meet the same new extensions at the same moment; each
// extension must get one id, the same in every thread. Run under
// ThreadSanitizer in build/tsan.
TEST(ExtRegistryThreads, ConcurrentRegistrationGivesOneIdPerExtension) {
    // A barrier releases all 16 threads together. Since 7 shares no factor with 200, each pass
    // visits every extension once, in an order that differs per thread. Afterwards each thread's
    // answer must match thread 0's and each id must point at its own text, and 200 distinct ids
    // show no extension got two.
    constexpr int THREADS = 16;
    constexpr int EXTS = 200;
    std::vector<std::vector<ExtType>> seen(THREADS, std::vector<ExtType>(EXTS));
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < EXTS; ++i) {
                    // Different threads walk the list in different orders.
                    const int e = (i * 7 + t * 13) % EXTS;
                    seen[t][e] = scan::ext_type(key_of("mt" + std::to_string(e)));
                }
            }
            (void)ExtRegistry::init().snapshot();
        });
    }
    for (auto& th : threads) th.join();
    const auto texts = ExtRegistry::init().snapshot();
    std::set<uint16_t> ids;
    for (int e = 0; e < EXTS; ++e) {
        SCOPED_TRACE(e);
        for (int t = 1; t < THREADS; ++t) ASSERT_EQ(seen[t][e], seen[0][e]);
        ASSERT_GT(seen[0][e].id, 0);
        ASSERT_LT(seen[0][e].id, texts.size());
        EXPECT_EQ(texts[seen[0][e].id], "mt" + std::to_string(e));
        ids.insert(seen[0][e].id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(EXTS));
}

}  // namespace
}  // namespace qmk
