// The program runner's own costs: how much a run of a quick program adds to a
// bare spawn-and-wait of the same program, and how soon after its limit a
// program that never ends (with a child of its own) is gone.
// Usage: process_bench [RUNS]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double bare_true() {
    const auto t0 = Clock::now();
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::exit(1);
    int status = 0;
    waitpid(pid, &status, 0);
    return Ms(Clock::now() - t0).count();
}

double runner_true() {
    qmk::platform::Command c;
    c.program = "/bin/true";
    qmk::platform::RunOptions o;
    o.limit = std::chrono::seconds(10);
    const auto t0 = Clock::now();
    auto r = qmk::platform::run(c, o);
    if (!r || r->exit_code != 0) std::exit(1);
    return Ms(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    std::vector<double> bare;
    std::vector<double> ours;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(bare_true());
        ours.push_back(runner_true());
    }
    const double b = median(bare);
    const double o = median(ours);
    std::printf(
        "runner /bin/true: %.2f ms median over %d runs; bare spawn+wait %.2f ms; overhead %.2f "
        "ms\n",
        o, runs, b, o - b);

    // A shell that never ends, with a child of its own, stopped at 200 ms.
    std::vector<double> late;
    for (int i = 0; i < 10; ++i) {
        qmk::platform::Command c;
        c.program = "/bin/sh";
        c.args = {"-c", "sleep 30 & sleep 30"};
        qmk::platform::RunOptions opts;
        opts.limit = std::chrono::milliseconds(200);
        auto r = qmk::platform::run(c, opts);
        if (!r || !r->timed_out) std::exit(1);
        late.push_back(Ms(r->elapsed).count() - 200.0);
    }
    std::printf(
        "runner kill past a 200 ms limit: gone %.2f ms after the limit (median of 10, max %.2f)\n",
        median(late), *std::max_element(late.begin(), late.end()));
    return 0;
}
