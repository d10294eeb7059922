/*
 * Backs RwLock with a std::shared_mutex that the constructor builds in storage_ and the destructor
 * ends, and each lock call reaches it through m.
 */
#include <new>
#include <shared_mutex>

#include "platform/rwlock.hpp"

namespace qmk::platform {
namespace {
std::shared_mutex& m(unsigned char* storage) {
    // std::launder gives a pointer usable as the mutex that placement new built in these bytes.
    return *std::launder(reinterpret_cast<std::shared_mutex*>(storage));
}
}  // namespace

static_assert(sizeof(std::shared_mutex) <= 64);

RwLock::RwLock() { new (storage_) std::shared_mutex(); }
RwLock::~RwLock() { m(storage_).~shared_mutex(); }
void RwLock::lock() { m(storage_).lock(); }
void RwLock::unlock() { m(storage_).unlock(); }
void RwLock::lock_shared() { m(storage_).lock_shared(); }
void RwLock::unlock_shared() { m(storage_).unlock_shared(); }

}  // namespace qmk::platform
