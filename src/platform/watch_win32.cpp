// Watching folders on Windows: nothing is watched (see watch.hpp). A process that uses a folder
// holds a handle on it, and that handle refuses the rename that comes before any deletion.
#include <utility>

#include "platform/watch.hpp"

namespace qmk::platform {

Result<ChangeWatch> ChangeWatch::open() { return ChangeWatch(-1); }

ChangeWatch::ChangeWatch(ChangeWatch&& o) noexcept
    : fd_(o.fd_), folders_(std::move(o.folders_)), seen_(std::move(o.seen_)) {
    o.fd_ = -1;
}

ChangeWatch& ChangeWatch::operator=(ChangeWatch&& o) noexcept {
    if (this != &o) {
        fd_ = o.fd_;
        o.fd_ = -1;
        folders_ = std::move(o.folders_);
        seen_ = std::move(o.seen_);
    }
    return *this;
}

ChangeWatch::~ChangeWatch() = default;

Status ChangeWatch::add(const std::vector<Folder>&) { return {}; }

std::optional<std::string> ChangeWatch::changed(bool) { return seen_; }

std::optional<uint64_t> ChangeWatch::limit() { return std::nullopt; }

bool ChangeWatch::is_over_limit(const Error&) { return false; }

std::optional<uint64_t> ChangeWatch::instance_limit() { return std::nullopt; }

bool ChangeWatch::is_out_of_instances(const Error&) { return false; }

}  // namespace qmk::platform
