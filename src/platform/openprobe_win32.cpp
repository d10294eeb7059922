// Windows: a file open in another program refuses the rename of its folder (see openprobe.hpp).
#include "platform/openprobe.hpp"

namespace qmk::platform {

OpenElsewhere probe_open_elsewhere(const std::string&) { return OpenElsewhere::No; }

}  // namespace qmk::platform
