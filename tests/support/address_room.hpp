// A limit on this process's address space a little above what it maps now, for the child of a
// death test that must find too little room for a thread's stack (POSIX only).
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "platform/fs.hpp"

namespace qmk::testing {

/// Limits the address space (RLIMIT_AS) to what this process maps now and `extra` bytes more.
inline void limit_address_space_to_mapped_and(uint64_t extra) {
    auto statm = platform::read_file("/proc/self/statm", 4096);
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = (statm ? std::stoull(*statm) : 0) * 4096 + extra;
    setrlimit(RLIMIT_AS, &lim);
}

}  // namespace qmk::testing
