/*
 * Returns the raw argv bytes after the program name; returns nothing if argv is missing.
 */
#include "platform/args.hpp"

namespace qmk::platform {

std::vector<std::string> program_args(int argc, char** argv) {
    if (argc < 1 || !argv) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace qmk::platform
