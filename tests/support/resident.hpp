// A child process standing in a tree, for the tests of holders the mover must not lose a
// line of: it works in a folder, is confined to one, holds a folder or a file open, maps a
// file, holds a lease on one, or opens one on cue, and writes a line when the test says so.
// POSIX only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/leases.hpp"

namespace qmk::testing {

inline constexpr std::string_view LATE_LINE = "written by the resident\n";

// A child process standing in a tree. It is in place when the constructor returns; on
// `append` it appends LATE_LINE to "app.log" in its working folder (by that relative name;
// through its descriptor when it holds the file; a file it maps gets LATE_LINE written over
// its start through the mapping), and then stays, or leaves with `leave`. One that opens its
// file on cue does so once the FIFO "go" in the folder `cue` is written to (by another
// process, a mover run as another user), and then writes to the FIFO "done" there.
// Opening a file that somebody holds a lease on (the mover keeps leases on the files of its
// old copy) waits until the lease goes: a process that holds or maps a file is in place once
// it waits so, and an `append` that waits so returns, its line written once the lease goes
// (`settle` waits for that).
class Resident {
  public:
    enum class How {
        WorksIn,
        ConfinedTo,
        HoldsFolder,
        HoldsFile,
        MapsFile,
        LeasesFile,  // a write lease: every other open waits for it (or fails, not blocking)
        OpensFileOnCue
    };

    Resident(How how, const std::string& path, const std::string& cue = "") {
        if (how == How::WorksIn) file_ = path + "/app.log";
        if (how == How::HoldsFile || how == How::MapsFile) file_ = path;
        int go[2];
        int back[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0) return;
        const char* p = path.c_str();
        const std::string cue_go = cue + "/go";
        const std::string cue_done = cue + "/done";
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe after a fork in a process with threads.
            int held = -1;
            char* mapped = nullptr;
            bool ok = true;
            switch (how) {
                case How::WorksIn:
                    ok = ::chdir(p) == 0;
                    break;
                case How::ConfinedTo:
                    ok = ::chroot(p) == 0 && ::chdir("/") == 0;
                    break;
                case How::HoldsFolder:
                    held = ::open(p, O_RDONLY | O_DIRECTORY);
                    ok = held >= 0;
                    break;
                case How::HoldsFile:
                    held = ::open(p, O_RDWR | O_APPEND);
                    ok = held >= 0;
                    break;
                case How::MapsFile: {
                    // Only the mapping stays: the descriptor is closed at once.
                    const int fd = ::open(p, O_RDWR);
                    void* m = fd < 0 ? MAP_FAILED
                                     : ::mmap(nullptr, LATE_LINE.size(), PROT_READ | PROT_WRITE,
                                              MAP_SHARED, fd, 0);
                    if (fd >= 0) ::close(fd);
                    ok = m != MAP_FAILED;
                    mapped = ok ? static_cast<char*>(m) : nullptr;
                    break;
                }
                case How::LeasesFile:
                    // Told of an opener by SIGIO, which would end it: it keeps its lease.
                    ::signal(SIGIO, SIG_IGN);
                    held = ::open(p, O_RDONLY);
                    ok = held >= 0 && ::fcntl(held, F_SETLEASE, F_WRLCK) == 0;
                    break;
                case How::OpensFileOnCue:
                    break;
            }
            char c = ok ? 'r' : 'e';
            if (::write(back[1], &c, 1) != 1 || !ok) ::_exit(1);
            if (how == How::OpensFileOnCue) {
                const int in = ::open(cue_go.c_str(), O_RDONLY);
                if (in < 0 || ::read(in, &c, 1) != 1) ::_exit(1);
                held = ::open(p, O_RDWR | O_APPEND);
                const int done = ::open(cue_done.c_str(), O_WRONLY);
                if (held < 0 || done < 0 || ::write(done, "d", 1) != 1) ::_exit(1);
            }
            while (::read(go[0], &c, 1) == 1) {
                if (mapped) {
                    // No write call at all: nothing a watch of the folder would see.
                    for (size_t i = 0; i < LATE_LINE.size(); ++i) mapped[i] = LATE_LINE[i];
                    char done = 'd';
                    if (::write(back[1], &done, 1) != 1 || c == 'x') ::_exit(0);
                    continue;
                }
                const int out = how == How::HoldsFile || how == How::OpensFileOnCue
                                    ? held
                                    : ::open("app.log", O_WRONLY | O_APPEND | O_CREAT, 0644);
                const bool wrote = out >= 0 && ::write(out, LATE_LINE.data(), LATE_LINE.size()) ==
                                                   static_cast<ssize_t>(LATE_LINE.size());
                if (out != held) ::close(out);
                char done = wrote ? 'd' : 'e';
                if (::write(back[1], &done, 1) != 1 || c == 'x') ::_exit(0);
            }
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(back[1]);
        go_ = go[1];
        back_ = back[0];
        char c = 0;
        if (pid_ > 0 && !answer(c)) {
            pending_ = 'r';
            ready_ = true;
        } else {
            ready_ = pid_ > 0 && c == 'r';
        }
    }
    Resident(const Resident&) = delete;
    Resident& operator=(const Resident&) = delete;
    ~Resident() {
        if (go_ >= 0) ::close(go_);
        if (back_ >= 0) ::close(back_);
        if (pid_ > 0 && !gone_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return ready_; }
    int pid() const { return pid_; }
    bool wrote() const { return wrote_; }

    /// Has the line appended; with `leave` the process ends once it wrote and is reaped. Where
    /// the process waits for a lease on its file, it returns at once: the line is written once
    /// the lease goes.
    void append(bool leave = false) {
        settle();
        char c = leave ? 'x' : 'w';
        char done = 0;
        ASSERT_EQ(::write(go_, &c, 1), 1);
        if (!answer(done)) {
            pending_ = c;
            return;
        }
        wrote(c, done);
    }

    /// Waits for what the process does once the lease it waits for goes, if it waits for one.
    void settle() {
        const char was = std::exchange(pending_, 0);
        char got = 0;
        if (was == 0) return;
        ASSERT_EQ(::read(back_, &got, 1), 1);
        if (was == 'r') {
            ASSERT_EQ(got, 'r');
        } else {
            wrote(was, got);
        }
    }

  private:
    // Its answer `got` to the command `c` ('w' or 'x').
    void wrote(char c, char got) {
        ASSERT_EQ(got, 'd');
        wrote_ = true;
        if (c == 'x') {
            ::waitpid(pid_, nullptr, 0);
            gone_ = true;
        }
    }

    // Waits for the process's answer, `got` (0 when it ended without one): true when it came,
    // false when the process waits for a lease on its file instead.
    bool answer(char& got) {
        for (;;) {
            struct pollfd wait_for {
                back_, POLLIN, 0
            };
            if (::poll(&wait_for, 1, 5) == 1) {
                if (::read(back_, &got, 1) != 1) got = 0;
                return true;
            }
            struct stat st {};
            if (!file_.empty() && ::stat(file_.c_str(), &st) == 0 && lease_breaking(st.st_ino))
                return false;
        }
    }

    std::string file_;  // the file it opens, where a lease may keep it waiting
    char pending_ = 0;  // what it answers once the lease it waits for goes: 'r', or the command
    int pid_ = -1;
    int go_ = -1;
    int back_ = -1;
    bool ready_ = false;
    bool wrote_ = false;
    bool gone_ = false;
};

}  // namespace qmk::testing
