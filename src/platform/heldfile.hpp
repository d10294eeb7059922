// Opening files only to see what an open does to others: a file held open the
// way another program holds a document, and an open for deletion that is
// closed at once (what the delete benchmarks time per file).
//
// Windows: the held file is opened for reading while others may read and
// write it but not delete or move it; the open for deletion asks for DELETE
// access and opens a reparse point itself. POSIX has no sharing modes: the
// held file is an ordinary read-only descriptor that stops nothing, and the
// open for deletion takes a descriptor on the entry itself (O_PATH, a link
// not followed).
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace qmk::platform {

class HeldFile {
  public:
    /// Opens the regular file `path` for reading and keeps it open.
    static Result<HeldFile> open(const std::string& path);

    HeldFile() = default;
    HeldFile(HeldFile&& o) noexcept : h_(o.h_) { o.h_ = -1; }
    HeldFile& operator=(HeldFile&& o) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { close(); }

    /// Lets the file go.
    void close();

  private:
    intptr_t h_ = -1;  // the system's file handle, -1 when closed
};

/// Opens `path` for deletion and closes it again at once.
Status open_for_delete(const std::string& path);

}  // namespace qmk::platform
