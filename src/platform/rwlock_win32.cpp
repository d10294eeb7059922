/*
 * Backs RwLock with a Windows slim reader-writer lock that the constructor places in storage_ and
 * initializes; lock and unlock take it exclusively, and the shared calls take it shared.
 */
#include <windows.h>

#include <new>

#include "platform/rwlock.hpp"

namespace qmk::platform {
namespace {
SRWLOCK* l(unsigned char* storage) { return std::launder(reinterpret_cast<SRWLOCK*>(storage)); }
}  // namespace

// Stops the build if the lock would not fit the 64 bytes of storage_.
static_assert(sizeof(SRWLOCK) <= 64);

RwLock::RwLock() { InitializeSRWLock(new (storage_) SRWLOCK); }
RwLock::~RwLock() = default;  // a slim lock holds no resources
void RwLock::lock() { AcquireSRWLockExclusive(l(storage_)); }
void RwLock::unlock() { ReleaseSRWLockExclusive(l(storage_)); }
void RwLock::lock_shared() { AcquireSRWLockShared(l(storage_)); }
void RwLock::unlock_shared() { ReleaseSRWLockShared(l(storage_)); }

}  // namespace qmk::platform
