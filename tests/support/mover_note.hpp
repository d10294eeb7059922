// The sentences of a move's note that tell of the machine the test runs on rather than of the
// move: files the kernel could not be asked about (another user's; a file system without
// leases) while the scan for holders missed processes (another user's; on some machines even
// root may not read every process), and a PID namespace of the mover's own. Tests compare
// the rest of the note. And the sentence that says a target lies on a tmpfs, which many tests
// take for the other drive.
#pragma once

#include <regex>
#include <string>

namespace qmk::testing {

/// `note` without the sentences about files that could not be checked.
inline std::string without_unchecked(const std::string& note) {
    static const std::regex machine(
        "有 [0-9]+ 個檔案（其他使用者的，或所在的檔案系統不支援檢查）無法確認是否正在被其他程式"
        "使用：[^。]*。|"
        "這個程式在自己的程序命名空間裡執行，無法檢查空間外的程式是否正在使用那些檔案。");
    return std::regex_replace(note, machine, "");
}

/// The sentence of a move's note that says the target `tgt` (as shown) lies on a tmpfs, which
/// many tests take for the other drive.
inline std::string in_memory_note(const std::string& tgt) {
    return "「" + tgt +
           "」所在的檔案系統在記憶體裡（tmpfs），重新開機後就會清空，原位置的捷徑也就找不到裡"
           "面的資料。";
}

}  // namespace qmk::testing
