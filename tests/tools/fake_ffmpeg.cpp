// A stand-in for ffprobe and ffmpeg in the video tests, built for Linux and for Windows (run
// there under Wine). Copied as "ffprobe" it plays ffprobe, under any other name ffmpeg.
//
// The "video" it is given is a small text whose lines say what to do:
//   probe TEXT       ffprobe prints TEXT (the rest of the line) on standard output
//   seed N           ffmpeg's frames are grey noise drawn from N and the time asked for
//   fail T           ffmpeg prints nothing and exits with 1 for the time text T ("5.000")
//   garbage T        ffmpeg prints bytes that are no PNG for the time text T
//   end S            ffmpeg prints nothing for times from S seconds on (past the end)
//   noisy            both print 1 MiB on standard error before their output
//   complain TEXT    a run that fails (ffprobe without a probe line, ffmpeg at its fail time)
//                    first prints a line and then TEXT on standard error, as the real ones do
//   barrier DIR N    ffprobe leaves a file in DIR and waits until N files are there (30 s at most)
//   grab-barrier DIR N S   the same for ffmpeg, waiting S seconds at most
//   hang FILE        ffprobe writes its process id to FILE and then answers nothing for 60 s
// Every run first appends one line to "<video>.calls": its name and arguments, separated by
// tabs; a barrier adds the line "saw N" with the number of runs it saw inside at once. Anything
// that is not a regular file is refused after the line is written.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#define FAKE_PID _getpid()
#else
#include <unistd.h>
#define FAKE_PID ::getpid()
#endif

namespace fs = std::filesystem;

namespace {

// Appends `line` with one write. Runs of one video go at once: on POSIX an appending write is
// whole; on Windows, where appending is a seek and a write, the file is opened for this run
// alone, waiting while another run has it open.
void append(const std::string& file, const std::string& line) {
#ifdef _WIN32
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int fd = -1;
    while ((fd = _sopen(file.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _SH_DENYRW,
                        _S_IREAD | _S_IWRITE)) < 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fd < 0) return;
    (void)_write(fd, line.data(), static_cast<unsigned>(line.size()));
    _close(fd);
#else
    if (FILE* f = std::fopen(file.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
#endif
}

uint32_t crc32(const std::string& bytes, size_t from) {
    uint32_t c = 0xffffffffu;
    for (size_t i = from; i < bytes.size(); ++i) {
        c ^= static_cast<uint8_t>(bytes[i]);
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out += type;
    out += data;
    put32(out, crc32(out, start));
}

// An 8-bit grey PNG whose image data is stored uncompressed.
std::string grey_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& px) {
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char*>(px.data()) + size_t{y} * w, w);
    }
    std::string z = "\x78\x01";
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z += static_cast<char>(at + n == raw.size() ? 1 : 0);  // the last block
        z += static_cast<char>(n & 0xff);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xff);
        z += static_cast<char>((~n >> 8) & 0xff);
        z.append(raw, at, n);
        at += n;
    } while (at < raw.size());
    uint32_t a = 1, b = 0;
    for (const char ch : raw) {
        a = (a + static_cast<uint8_t>(ch)) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);
    std::string ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr +=
        std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no filter, no interlace
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return {};
}

// Leaves a file in `dir` and waits until `count` files are there or `seconds` have gone; the
// number of files seen goes into the calls file as "saw N".
void barrier(const std::string& dir, size_t count, int seconds, const std::string& calls) {
    std::error_code ec;
    append(dir + "/" + std::to_string(FAKE_PID), "");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        seen = 0;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++seen;
        if (seen >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    append(calls, "saw " + std::to_string(seen) + "\n");
}

void write_out(FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool probe = fs::path(argv[0]).filename().string().rfind("ffprobe", 0) == 0;
    const std::string video = probe ? (args.empty() ? "" : args.back()) : arg_after(args, "-i");
    if (video.empty()) return 2;

    std::string line = probe ? "ffprobe" : "ffmpeg";
    for (const auto& a : args) line += "\t" + a;
    append(video + ".calls", line + "\n");
    std::error_code ec;
    if (!fs::is_regular_file(video, ec)) return 1;

    std::ifstream in(video, std::ios::binary);
    std::string probe_text, fail, garbage, complaint;
    uint64_t seed = 0;
    double end = -1;
    bool noisy = false;
    std::string barrier_dir, grab_dir, hang_file;
    size_t barrier_count = 0, grab_count = 0;
    int grab_seconds = 0;
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string key;
        words >> key;
        if (key == "probe") probe_text = l.substr(l.find("probe") + 6);
        if (key == "seed") words >> seed;
        if (key == "fail") words >> fail;
        if (key == "garbage") words >> garbage;
        if (key == "end") words >> end;
        if (key == "noisy") noisy = true;
        if (key == "complain") complaint = l.substr(l.find("complain") + 9);
        if (key == "barrier") words >> barrier_dir >> barrier_count;
        if (key == "grab-barrier") words >> grab_dir >> grab_count >> grab_seconds;
        if (key == "hang") words >> hang_file;
    }
    if (noisy) write_out(stderr, std::string(1 << 20, 'e'));

    if (probe) {
        if (!hang_file.empty()) {
            std::ofstream(hang_file, std::ios::binary) << FAKE_PID << "\n";
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return 1;
        }
        if (!barrier_dir.empty()) barrier(barrier_dir, barrier_count, 30, video + ".calls");
        if (probe_text.empty()) {
            if (!complaint.empty()) write_out(stderr, "[in#0] a first line\n" + complaint + "\n");
            return 1;
        }
        write_out(stdout, probe_text);
        return 0;
    }

    if (!grab_dir.empty()) barrier(grab_dir, grab_count, grab_seconds, video + ".calls");
    const std::string at = arg_after(args, "-ss");
    if (at == fail) {
        if (!complaint.empty()) write_out(stderr, "[in#0] a first line\n" + complaint + "\n");
        return 1;
    }
    if (at == garbage) {
        write_out(stdout, "no picture here");
        return 0;
    }
    if (end >= 0 && std::stod(at) >= end) return 0;
    const std::string scale = arg_after(args, "-vf");  // "scale=W:-2"
    const uint32_t w = static_cast<uint32_t>(std::stoul(scale.substr(6)));
    const uint32_t h = (w * 9 / 16 + 1) / 2 * 2;
    std::vector<uint8_t> px(size_t{w} * h);
    const uint64_t frame = mix(seed) ^ std::hash<std::string>{}(at);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            px[size_t{y} * w + x] = static_cast<uint8_t>(mix(frame + (y / 4) * 1000 + x / 4));
    write_out(stdout, grey_png(w, h, px));
    return 0;
}
