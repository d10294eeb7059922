// Whether some other descriptor or mapping of a file is open anywhere on the machine: a
// question the kernel answers for every process, whoever runs it and in whatever PID
// namespace, where a scan of /proc sees only the processes it may read.
//
// On Linux the answer is a write lease (fcntl F_SETLEASE, F_WRLCK). The kernel grants one
// only while the asking descriptor is the file's sole opener: any other descriptor, a mapping
// (which keeps its file open after its descriptor is closed) or a program running from the
// file refuses it. The probe opens the file for reading (no link followed, never blocking, a
// non-regular file never opened), takes the lease and drops it at once. Only the file's owner
// may take a lease, and a process allowed CAP_LEASE (root) on any file; some file systems
// (NFS, FUSE) grant none, and the system may have leases turned off: such a file is
// `Unknown`. The caller must hold none of the file open itself, or its own descriptor counts
// as another opener; two names of one file (hard links) are one file, to be asked about once.
//
// While a lease stands, a process that opens the file waits until it is dropped, and the
// holder is told by a signal: SIGIO unless asked otherwise, whose default ends the process.
// The probe asks for SIGURG, whose default is to be ignored (this program never handles it).
// The lease stands for the time between two fcntl calls.
//
// On Windows a file open in another program refuses the rename of its folder, which a move
// makes right after asking: nothing is opened here (an open without sharing would itself make
// another program's open fail at that moment), and every file answers `No`.
#pragma once

#include <cstdint>
#include <string>

namespace qmk::platform {

enum class OpenElsewhere : uint8_t {
    No,       // no other descriptor or mapping of the file is open
    Yes,      // another one is (or another lease stands on it)
    Unknown,  // the file could not be asked about: another user's, a file system without
              // leases, gone or no longer a regular file
};

/// Whether anybody else has the regular file `path` open or mapped (see above). Safe to call
/// from many threads at once, each about another file.
OpenElsewhere probe_open_elsewhere(const std::string& path);

}  // namespace qmk::platform
