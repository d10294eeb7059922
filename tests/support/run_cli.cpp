// What the two process backends share: the command-line tool is run_process with the built
// program in front.
#include "support/run_cli.hpp"

namespace qmk::testing {

ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& opts) {
    std::vector<std::string> argv{QMK_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, opts);
}

}  // namespace qmk::testing
