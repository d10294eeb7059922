// Arguments from GetCommandLineW, split by the system's own rules.
#include <windows.h>
#include <shellapi.h>

#include "platform/args.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

std::vector<std::string> program_args(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return out;
    for (int i = 1; i < n; ++i) out.push_back(win::narrow(wide[i]));
    LocalFree(wide);
    return out;
}

}  // namespace qmk::platform
