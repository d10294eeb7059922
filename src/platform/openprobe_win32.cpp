// Windows: a file open in another program refuses the rename of its folder (see openprobe.hpp),
// and there are no overlays.
#include "platform/openprobe.hpp"

namespace qmk::platform {

bool ProbeRun::blind(uint64_t, int) { return false; }

OpenElsewhere probe_open_elsewhere(const std::string&, ProbeRun*) { return OpenElsewhere::No; }

OpenElsewhere probe_open_elsewhere(const std::string&, ProbeRun*, uint64_t, uint64_t,
                                   intptr_t& kept) {
    kept = -1;
    return OpenElsewhere::No;
}

// No lease is ever kept: none is taken.
size_t HeldLeases::room() { return 0; }
bool HeldLeases::standing(intptr_t) { return false; }
void HeldLeases::drop(intptr_t) {}

Beneath::Beneath(const std::string&) {}

std::optional<Beneath::Entry> Beneath::entry(std::string_view) const { return std::nullopt; }

}  // namespace qmk::platform
