// The summary of the scan command: its record, its JSON form and its lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json.hpp"

namespace qmk::cli {

/// One line of the largest-items list.
struct TopItem {
    std::string name;
    uint64_t size = 0;
    uint64_t alloc = 0;
    uint32_t files = 0;
    uint32_t dirs = 0;
};

/// The summary, fields in output order.
struct ScanReport {
    std::string root;
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t reparse_folders = 0;
    uint64_t size_bytes = 0;
    double size_gib = 0;
    uint64_t allocated_bytes = 0;
    double allocated_gib = 0;
    double elapsed_ms = 0;
    double files_per_sec = 0;
    uint64_t threads = 0;
    uint64_t errors = 0;
    uint64_t nodes = 0;
    uint64_t index_bytes = 0;
    uint64_t bytes_per_node = 48;
    double peak_working_set_mb = 0;
    double peak_private_mb = 0;
    std::vector<TopItem> top;
    std::optional<std::string> exported;
};

/// The report as a JSON object with its members in field order; `exported`
/// is left out when absent.
json::Value report_json(const ScanReport& r);

/// The text summary: the totals line, one line per top item, then the
/// exported line when a file was written; each ends with "\n".
std::vector<std::string> report_lines(const ScanReport& r);

}  // namespace qmk::cli
