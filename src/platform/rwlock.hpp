// A reader-writer lock from the operating system.
//
// Usable with std::shared_lock and std::unique_lock. It exists because the
// standard library's std::shared_mutex of the Windows build (mingw-w64 over
// winpthreads) does not keep writers apart under contention; the Windows
// backend uses the system's slim reader-writer lock instead.
#pragma once

#include <cstddef>

namespace qmk::platform {

class RwLock {
  public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

  private:
    // Room for the backend's lock object, constructed in place.
    alignas(std::max_align_t) unsigned char storage_[64];
};

}  // namespace qmk::platform
