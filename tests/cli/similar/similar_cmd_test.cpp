// similar-folders, similar-images and similar-videos run as the program on
// one small tree made here (two copies of a folder, pictures drawn in memory,
// stand-in videos for the fake ffmpeg): every output line checked against its
// format, the second run of each served from the caches in the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/duplicates/simimages.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/line_format.hpp"
#include "support/pictures.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::similar {
namespace {

namespace fs = std::filesystem;
using testing::ANY;
using testing::Line;
using testing::lines_match;
using testing::run_cli;

using testing::PAST;
constexpr double MIB = 1'048'576.0;

const Line USAGE{"usage: ferrovane-cli similar-folders|similar-images|similar-videos <path>", {}};

class SimilarCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        // Folders: "b" holds copies of the two files of "a" and one more.
        put("folders/a/one.bin", std::string(6'000'000, 'a'));
        put("folders/a/two.bin", std::string(5'000'000, 'b'));
        put("folders/b/one.bin", std::string(6'000'000, 'a'));
        put("folders/b/two.bin", std::string(5'000'000, 'b'));
        put("folders/b/more.bin", std::string(1'000'000, 'c'));

        // Pictures: one drawing three ways, another drawing, a long strip twice and a
        // sequence of seven equal frames.
        auto px = [](uint32_t w, uint32_t h, int kind) {
            return testing::pixels_of(w, h, 3, [kind](uint32_t x, uint32_t y, uint32_t c) {
                if (kind == 0) return static_cast<uint8_t>((x * 4 + y * y / 8 + c * 20) & 0xff);
                if (kind == 1) return static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 200 + c);
                if (kind == 2) return static_cast<uint8_t>((x * x / 16 + y * 3) & 0xff);
                return static_cast<uint8_t>((255 - x * 5 + y * 2) & 0xff);
            });
        };
        const auto photo = px(64, 48, 0);
        put("pictures/photo.png", testing::png8(64, 48, 3, photo));
        put("pictures/photo.jpg", testing::jpeg(64, 48, 3, photo, 95));
        put("pictures/photo.bmp", testing::bmp(64, 48, 3, photo));
        put("pictures/other.png", testing::png8(64, 48, 3, px(64, 48, 1)));
        const auto strip = px(240, 40, 2);
        put("pictures/strip.png", testing::png8(240, 40, 3, strip));
        put("pictures/strip.bmp", testing::bmp(240, 40, 3, strip));
        const std::string frame = testing::bmp(80, 60, 3, px(80, 60, 3));
        for (int i = 1; i <= 7; ++i) put("pictures/frame_0" + std::to_string(i) + ".bmp", frame);

        // Stand-in videos: two alike (same frames), a third other one.
        const std::string bin = dir_->mkdir("bin");
        for (const char* name : {"ffprobe", "ffmpeg"}) {
            fs::copy_file(QMK_FAKE_FFMPEG_PATH,
                          bin + "/" + name + (testing::windows_host() ? ".exe" : ""));
        }
        put("videos/clip.mp4", testing::probe_line("\"10.0\"", 64, 36) + "seed 1\n");
        put("videos/copy.mkv", testing::probe_line("\"10.0\"", 64, 36) + "seed 1\n# a copy\n");
        put("videos/other.avi", testing::probe_line("\"30.0\"", 32, 18) + "seed 9\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static void put(const std::string& rel, const std::string& bytes) {
        const std::string p = dir_->write(rel, bytes);
        ASSERT_TRUE(platform::set_mtime(p, PAST).has_value());
    }
    static std::string path(const std::string& rel) { return dir_->native(rel); }
    static uint64_t size(const std::string& rel) { return fs::file_size(*dir_ / rel); }

    // Each test its own data folder, so that its first run finds no cache.
    testing::ProcessOptions env() const {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        testing::ProcessOptions o = testing::isolated_env(dir_->path());
        o.env["FERROVANE_DATA_DIR"] = dir_->native("data-" + name);
        o.env["TMP"] = dir_->path();
        o.env["TEMP"] = dir_->path();
        o.env["RS_QUAYMARK_NO_FFMPEG"] = std::nullopt;
        return o;
    }

    // The files of `rel` with one of the extensions, in the order the scan lists them.
    static std::vector<std::string> walk_order(const std::string& rel,
                                               const std::vector<std::string>& exts) {
        auto scanned = scan::scan(dir_->native(rel));
        EXPECT_TRUE(scanned.has_value());
        auto tree = scanned->state->tree.lock();
        std::vector<std::string> out;
        for (const auto& c : simimages::candidates(*tree, 0, {}, 0, exts)) out.push_back(c.path);
        return out;
    }

    static inline testing::TempDir* dir_ = nullptr;
};

TEST_F(SimilarCommands, UsageAndScanFailures) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Case> cases = {
        {{"similar-folders", "--top", "3"}, 2},
        {{"similar-folders"}, 2},
        {{"similar-images", "--fresh"}, 2},
        {{"similar-videos", "--ffmpeg-dir", dir_->native("bin")}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto r = run_cli(c.args, env());
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(lines_match(r.err, {USAGE}));
    }
    const auto missing = run_cli({"similar-images", path("no-such-folder")}, env());
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.err.starts_with("scan: ")) << missing.err;
    EXPECT_TRUE(missing.out.empty()) << missing.out;
}

TEST_F(SimilarCommands, FoldersColdWarmAndFresh) {
    const std::string a = path("folders/a"), b = path("folders/b");
    // The pair names the folder with the smaller id first.
    auto scanned = scan::scan(path("folders"));
    ASSERT_TRUE(scanned.has_value());
    const auto tree = scanned->state->tree.lock();
    const bool a_first = tree->find_path(a) < tree->find_path(b);
    const std::string first = a_first ? a : b, second = a_first ? b : a;
    const double bytes_first = a_first ? 11e6 : 12e6, bytes_second = a_first ? 12e6 : 11e6;

    const std::string stats =
        "scan {:.0} ms; candidates {} (by path + size, {:.0} ms); after content check {} pairs; "
        "read {:.2} GB, {} cache hits; total {:.0} ms";
    auto expected = [&](int hits, int top_pairs) {
        std::vector<Line> lines = {{stats, {ANY, 1, ANY, 1, 4 * 131072 / 1073741824.0, hits, ANY}}};
        if (hits) lines[0].fills[4] = 0.0;
        if (top_pairs) {
            lines.push_back(
                {"  {:>5.1} %  shared {:>8.1} MB  (A {:.1} MB, B {:.1} MB)",
                 {11.0 / 12.0 * 100, 11e6 / MIB, bytes_first / MIB, bytes_second / MIB}});
            lines.push_back({"      A {}", {first}});
            lines.push_back({"      B {}", {second}});
        }
        return lines;
    };
    const auto cold = run_cli({"similar-folders", path("folders")}, env());
    EXPECT_EQ(cold.code, 0) << cold.err;
    EXPECT_TRUE(lines_match(cold.out, expected(0, 1)));
    EXPECT_TRUE(cold.err.empty()) << cold.err;
    // The digests come from the cache; --top 0 prints the statistics alone.
    const auto warm = run_cli({"similar-folders", path("folders"), "--top", "0"}, env());
    EXPECT_TRUE(lines_match(warm.out, expected(4, 0)));
    // --fresh drops the cache first: the same bytes are read again.
    const auto fresh =
        run_cli({"similar-folders", path("folders"), "--fresh", "--top", "x"}, env());
    EXPECT_TRUE(lines_match(fresh.out, expected(0, 1)));
}

TEST_F(SimilarCommands, ImagesGroupsTracesAndCache) {
    auto pic = [](const std::string& name) { return path("pictures/" + name); };
    auto picture = [&](uint32_t w, uint32_t h, const std::string& name) {
        return Line{"      {}x{}  {:>8.1} KB  {}",
                    {w, h, static_cast<double>(size("pictures/" + name)) / 1024, pic(name)}};
    };
    const std::string seq_fmt = "frame sequences: {} ({} pictures, {:.1} MB)";
    const std::string stats =
        "scan {:.0} ms; pictures >= {} KB: {} ({} readable); read {:.2} GB, {} cache hits; "
        "hashing {:.0} ms, total {:.0} ms; threshold {}: {} groups, {} pictures, extra copies "
        "{:.1} MB";
    const uint64_t frame = size("pictures/frame_01.bmp");
    uint64_t all = 7 * frame;
    for (const char* n :
         {"photo.png", "photo.jpg", "photo.bmp", "other.png", "strip.png", "strip.bmp"})
        all += size(std::string("pictures/") + n);
    const Line sequences{seq_fmt, {1, 7, 7 * frame / MIB}};

    // Cold, looser threshold, both traces. The strips (the larger sum) come first.
    const auto cold = run_cli({"similar-images", path("pictures"), "--min-kb", "0", "--threshold",
                               "10", "--fresh", "--r23", "--show", "PHOTO"},
                              env());
    EXPECT_EQ(cold.code, 0) << cold.err;
    const double extra = static_cast<double>(
        size("pictures/strip.png") + size("pictures/photo.jpg") + size("pictures/photo.png"));
    EXPECT_TRUE(lines_match(
        cold.out,
        {sequences,
         {stats, {ANY, 0, 13, 13, all / 1073741824.0, 0, ANY, ANY, 10, 2, 5, extra / MIB}},
         {"  group of {}:", {2}},
         picture(240, 40, "strip.bmp"),
         picture(240, 40, "strip.png"),
         {"  group of {}:", {3}},
         picture(64, 48, "photo.bmp"),
         picture(64, 48, "photo.jpg"),
         picture(64, 48, "photo.png"),
         {"batch-7 grouping (whole-picture hash): {} groups, {} pictures", {2, 5}},
         {"  its first group of long pictures: {} x {}x{} (lead {})",
          {2, 240, 40, pic("strip.bmp")}},
         {"  now: {} groups {} + {} not similar to any other", {1, "[2]", 0}},
         {"    new group #{} ({} of them, group size {}): lead {}", {1, 2, 2, pic("strip.bmp")}},
         {"--show {}: {} pictures match, {} of them in {} groups (sizes {})",
          {"photo", 3, 3, 1, "[3]"}},
         {"  [{}] group of {}:", {1, 3}},
         picture(64, 48, "photo.bmp"),
         picture(64, 48, "photo.jpg"),
         picture(64, 48, "photo.png")}));
    EXPECT_TRUE(cold.err.empty()) << cold.err;

    // Warm, with the frames let in: their group of 7 shows 6 members, its trace all 7 (equal
    // frames keep the order of the scan).
    const auto warm = run_cli({"similar-images", path("pictures"), "--min-kb", "0",
                               "--with-sequences", "--show", "FRAME", "--top", "1"},
                              env());
    std::vector<Line> frames;
    for (const std::string& p : walk_order("pictures", {"bmp"})) {
        if (p.find("frame_") == std::string::npos) continue;
        frames.push_back(
            {"      {}x{}  {:>8.1} KB  {}", {80, 60, static_cast<double>(frame) / 1024, p}});
    }
    ASSERT_EQ(frames.size(), 7u);
    std::vector<Line> want = {
        sequences,
        {stats, {ANY, 0, 13, 13, 0.0, 13, ANY, ANY, 4, 3, 12, (6 * frame + extra) / MIB}},
        {"  group of {}:", {7}}};
    want.insert(want.end(), frames.begin(), frames.begin() + 6);
    want.push_back({"--show {}: {} pictures match, {} of them in {} groups (sizes {})",
                    {"frame", 7, 7, 1, "[7]"}});
    want.push_back({"  [{}] group of {}:", {1, 7}});
    want.insert(want.end(), frames.begin(), frames.end());
    EXPECT_TRUE(lines_match(warm.out, want));

    // The defaults: pictures of 100 KB and more (none here), threshold 4.
    const auto none = run_cli({"similar-images", path("pictures"), "--top", "0", "--min-kb", "-1",
                               "--threshold", "x", "--show"},
                              env());
    EXPECT_TRUE(lines_match(none.out, {{seq_fmt, {0, 0, 0.0}},
                                       {stats, {ANY, 100, 0, 0, 0.0, 0, ANY, ANY, 4, 0, 0, 0.0}}}));
}

TEST_F(SimilarCommands, VideosDistancesGroupsAndCache) {
    const std::string bin = dir_->native("bin");
    const auto tools = simvideos::tools_in(bin);
    ASSERT_TRUE(tools.has_value());
    const std::vector<std::string> order = walk_order("videos", {"mp4", "mkv", "avi"});
    ASSERT_EQ(order.size(), 3u);
    const std::string stats =
        "ffmpeg {}; scan {:.0} ms; videos >= {} MB: {} ({} readable); {} cache hits; total {:.0} "
        "ms; {} groups, {} videos";
    const std::vector<Line> group = {
        {"  group of {}:", {2}},
        // The larger of two equal frame sizes leads.
        {"      {}x{}  {:>6.1} s  {:>8.1} MB  {}",
         {64, 36, 10.0, size("videos/copy.mkv") / MIB, path("videos/copy.mkv")}},
        {"      {}x{}  {:>6.1} s  {:>8.1} MB  {}",
         {64, 36, 10.0, size("videos/clip.mp4") / MIB, path("videos/clip.mp4")}}};

    const auto cold = run_cli(
        {"similar-videos", path("videos"), "--min-mb", "0", "--ffmpeg-dir", bin, "--distances"},
        env());
    EXPECT_EQ(cold.code, 0) << cold.err;
    std::vector<Line> want;
    for (size_t i = 0; i < 3; ++i) {
        for (size_t k = i + 1; k < 3; ++k) {
            const bool alike = order[i].find("other") == std::string::npos &&
                               order[k].find("other") == std::string::npos;
            // The noise frames of different videos lie about half their 512 bits apart.
            if (alike) {
                want.push_back(
                    {"  {} avg {}  {} | {}", {"[0, 0, 0, 0, 0]", 0, order[i], order[k]}});
            } else {
                want.push_back({"  {} avg {}  {} | {}", {ANY, ANY, order[i], order[k]}});
            }
        }
    }
    want.push_back({stats, {tools->ffmpeg, ANY, 0, 3, 3, 0, ANY, 1, 2}});
    want.insert(want.end(), group.begin(), group.end());
    EXPECT_TRUE(lines_match(cold.out, want));
    // The average of a pair of other videos is the whole division of the frame distances' sum.
    for (const std::string& line : testing::lines_of(cold.out)) {
        if (!line.starts_with("  [")) continue;
        std::vector<uint64_t> d;
        std::istringstream list(line.substr(3, line.find(']') - 3));
        for (std::string item; std::getline(list, item, ',');) d.push_back(std::stoull(item));
        ASSERT_EQ(d.size(), 5u) << line;
        uint64_t sum = 0;
        for (uint64_t x : d) sum += x;
        EXPECT_NE(line.find("] avg " + std::to_string(sum / 5) + "  "), std::string::npos) << line;
    }

    // Warm: every signature from the cache, no program started; --top 0 prints the statistics.
    const auto calls = [&] {
        size_t n = 0;
        for (const auto& v : order) n += testing::FakeFfmpeg::calls(v).size();
        return n;
    };
    const size_t before = calls();
    const auto warm = run_cli(
        {"similar-videos", path("videos"), "--min-mb", "0", "--ffmpeg-dir", bin, "--top", "0"},
        env());
    EXPECT_TRUE(lines_match(warm.out, {{stats, {tools->ffmpeg, ANY, 0, 3, 3, 3, ANY, 1, 2}}}));
    EXPECT_EQ(calls(), before);

    // Without the programs the command says so and ends well, before it looks at the path.
    auto no_ffmpeg = env();
    no_ffmpeg.env["RS_QUAYMARK_NO_FFMPEG"] = "1";
    const auto missing = run_cli({"similar-videos"}, no_ffmpeg);
    EXPECT_EQ(missing.code, 0);
    EXPECT_TRUE(
        lines_match(missing.out, {{"ffmpeg / ffprobe not found (PATH or --ffmpeg-dir)", {}}}));
}

// Videos that cannot be read are named on standard error, one line per reason (the last line
// the program wrote on its standard error), with how many share it and the first of them; the
// statistics stay as they are.
TEST_F(SimilarCommands, UnreadableVideosAreNamedWithTheirReason) {
    const std::string loader =
        "/usr/bin/ffprobe: error while loading shared libraries: libvpx.so.7: failed to map "
        "segment from shared object";
    const std::string filters = "Error while filtering: Cannot allocate memory";
    put("broken/fine.mp4", testing::probe_line() + "seed 1\n");
    put("broken/a.mp4", "seed 1\ncomplain " + loader + "\n");
    put("broken/b.mkv", "seed 1\ncomplain " + loader + "\n");
    put("broken/c.avi", testing::probe_line() + "seed 1\nfail 3.000\ncomplain " + filters + "\n");
    const std::string bin = dir_->native("bin");
    const auto tools = simvideos::tools_in(bin);
    ASSERT_TRUE(tools.has_value());
    const auto r = run_cli(
        {"similar-videos", path("broken"), "--min-mb", "0", "--ffmpeg-dir", bin, "--top", "0"},
        env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(lines_match(
        r.out, {{"ffmpeg {}; scan {:.0} ms; videos >= {} MB: {} ({} readable); {} cache hits; "
                 "total {:.0} ms; {} groups, {} videos",
                 {tools->ffmpeg, ANY, 0, 4, 1, 0, ANY, 0, 0}}}));
    // The reasons in the order their first video comes.
    std::vector<std::string> first_of_loader, want;
    for (const std::string& v : walk_order("broken", {"mp4", "mkv", "avi"})) {
        const std::string line = "影片無法讀取 / unreadable videos: ";
        if (v.ends_with("a.mp4") || v.ends_with("b.mkv")) {
            if (first_of_loader.empty())
                want.push_back(line + "2 (first " + v + "): ffprobe: " + loader);
            first_of_loader.push_back(v);
        } else if (v.ends_with("c.avi")) {
            want.push_back(line + "1 (first " + v + "): ffmpeg: " + filters);
        }
    }
    EXPECT_EQ(testing::lines_of(r.err), want);
}

}  // namespace
}  // namespace qmk::similar
