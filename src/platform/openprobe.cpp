// The leases kept standing after their probes (see openprobe.hpp): the parts common to the
// backends.
#include "platform/openprobe.hpp"

#include <algorithm>

namespace qmk::platform {

// Drops the leases held here before taking the other's; the self check keeps a self-move from
// dropping its own leases.
HeldLeases& HeldLeases::operator=(HeldLeases&& o) noexcept {
    if (this != &o) {
        release();
        keys_ = std::move(o.keys_);
        fds_ = std::move(o.fds_);
    }
    return *this;
}

void HeldLeases::hold(const std::vector<std::pair<uint64_t, uint64_t>>& keys,
                      const std::vector<intptr_t>& kept) {
    // Leases held before are dropped first, so the new set never mixes old descriptors with these.
    release();
    std::vector<size_t> order;
    // Only pairs with a kept descriptor count; extra entries of the longer vector are ignored.
    for (size_t i = 0; i < keys.size() && i < kept.size(); ++i)
        if (kept[i] >= 0) order.push_back(i);
    // Sorting by key (dev first, then ino, so (2,9) comes before (3,1)) lets find search by
    // halves.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    keys_.clear();
    // Sized for every kept lease; a skipped duplicate leaves a trailing slot unused, never read,
    // since loops stop at keys_.size().
    fds_ = std::make_unique<std::atomic<intptr_t>[]>(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        // A file kept twice (never, as probes go: each file is asked once) keeps its first.
        if (!keys_.empty() && keys_.back() == keys[order[k]]) {
            drop(kept[order[k]]);
            continue;
        }
        // The slot is keys_.size(), not k, so fds_ stays aligned with keys_ after a duplicate is
        // skipped.
        fds_[keys_.size()].store(kept[order[k]], std::memory_order_relaxed);
        keys_.push_back(keys[order[k]]);
    }
}

ptrdiff_t HeldLeases::find(uint64_t dev, uint64_t ino) const {
    const std::pair<uint64_t, uint64_t> key{dev, ino};
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    return it != keys_.end() && *it == key ? it - keys_.begin() : -1;
}

std::optional<bool> HeldLeases::undisturbed(uint64_t dev, uint64_t ino) const {
    const ptrdiff_t k = find(dev, ino);
    // A taken slot reads -1 and answers nothing, as a file never held does.
    const intptr_t fd = k < 0 ? -1 : fds_[k].load(std::memory_order_relaxed);
    if (fd < 0) return std::nullopt;
    return standing(fd);
}

bool HeldLeases::holds(uint64_t dev, uint64_t ino) const {
    const ptrdiff_t k = find(dev, ino);
    return k >= 0 && fds_[k].load(std::memory_order_relaxed) >= 0;
}

std::vector<intptr_t> HeldLeases::descriptors() const {
    std::vector<intptr_t> out;
    for (size_t k = 0; k < keys_.size(); ++k)
        if (const intptr_t fd = fds_[k].load(std::memory_order_relaxed); fd >= 0) out.push_back(fd);
    std::sort(out.begin(), out.end());
    return out;
}

intptr_t HeldLeases::take(uint64_t dev, uint64_t ino) {
    const ptrdiff_t k = find(dev, ino);
    // The exchange hands a descriptor out once: of two threads taking one file, one gets it and
    // the other -1.
    return k < 0 ? -1 : fds_[k].exchange(-1, std::memory_order_relaxed);
}

std::vector<std::pair<uint64_t, uint64_t>> HeldLeases::disturbed() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (size_t k = 0; k < keys_.size(); ++k)
        if (const intptr_t fd = fds_[k].load(std::memory_order_relaxed); fd >= 0 && !standing(fd))
            out.push_back(keys_[k]);
    return out;
}

void HeldLeases::release() {
    for (size_t k = 0; k < keys_.size(); ++k)
        if (const intptr_t fd = fds_[k].exchange(-1, std::memory_order_relaxed); fd >= 0) drop(fd);
    keys_.clear();
}

}  // namespace qmk::platform
