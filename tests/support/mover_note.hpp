// The sentences of a move's note that tell of the machine the test runs on rather than of the
// move: processes the scan for holders could not look into (another user's; on some machines
// even root may not read every process) and a PID namespace of the mover's own. Tests compare
// the rest of the note.
#pragma once

#include <regex>
#include <string>

namespace qmk::testing {

/// `note` without the sentences about processes that could not be checked.
inline std::string without_unchecked(const std::string& note) {
    static const std::regex machine(
        "有 [0-9]+ 個程式（其他使用者的，或受系統保護的）無法檢查是否正在使用這個資料夾。|"
        "這個程式在自己的程序命名空間裡執行，無法檢查空間外的程式是否正在使用這個資料夾。");
    return std::regex_replace(note, machine, "");
}

}  // namespace qmk::testing
