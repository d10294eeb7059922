// Standard output and standard error through write(2).
//
// There is no console code page here: a terminal, a pipe and a file all get
// the UTF-8 bytes. Nothing is buffered in user space, so a text is on its way
// to the reader as soon as write_stream returns and the process may end at
// any moment without losing printed lines.
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/console.hpp"

namespace qmk::platform {

void write_stream(Stream stream, std::string_view bytes) {
    const int fd = stream == Stream::Err ? STDERR_FILENO : STDOUT_FILENO;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EPIPE, EBADF, ENOSPC...: the rest is dropped
        }
        if (n == 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void ignore_broken_pipe() {
    // SIG_IGN survives exec, but the program runner puts it back at its default
    // in each child before the exec.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace qmk::platform
