#include "cli/app.hpp"

#include <cstdio>

namespace qmk::cli {

int run(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V" || args[0] == "version")) {
        std::fputs("鐵帆航海家 Ferrovane 1.0.1\n", stdout);
        return 0;
    }
    std::fputs("usage: ferrovane-cli <command> [arguments]\n", stderr);
    return 2;
}

}  // namespace qmk::cli
