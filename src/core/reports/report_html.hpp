// The HTML space report: one self-contained UTF-8 page (its style sheet inside, nothing
// loaded from elsewhere) with four summary cards, the 20 largest subfolders coloured by
// what fills them, the share of each file category, what the built-in cleanup rules
// could free, the folder table and a footer with the product line and the time.
//
// `report` gathers the figures from a tree; `write_html` renders them. Every text that
// comes from a name, a path, a rule title or the product line is escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/risk.hpp"
#include "core/reports/export_table.hpp"
#include "core/tree/tree.hpp"

namespace qmk::export_ {

/// The product line shown in the footer.
inline constexpr std::string_view APP_LINE = "鐵帆航海家 Ferrovane 1.0.1";

/// Subfolders listed in the largest-folders table.
inline constexpr size_t TOP_FOLDERS = 20;

struct TopFolder {
    std::string name;
    uint64_t size = 0;
    uint32_t files = 0;
    uint8_t category = 0;  // the category holding most bytes below the folder
};

struct TypeShare {
    uint64_t size = 0;
    uint8_t category = 0;
    uint64_t files = 0;
};

struct ReclaimRow {
    std::string title;
    uint64_t total = 0;
    uint64_t count = 0;
    rules::Risk risk = rules::Risk::Safe;
};

struct Report {
    std::string path;
    std::vector<TopFolder> top;
    std::vector<TypeShare> types;
    std::vector<ReclaimRow> reclaim;
    std::string app;
    uint64_t now = 0;
    uint64_t size = 0;
    uint64_t files = 0;
    uint64_t dirs = 0;
};

/// The figures of the report on `node` made at Unix time `now`.
Report report(const Tree& tree, uint32_t node, uint64_t now);

/// The main category of a folder: the category with the most bytes below it (the higher
/// id on a tie); 9 when its files hold no bytes at all.
uint8_t main_category(const Tree& tree, uint32_t folder);

/// The page; `table` is the folder table shown at the end, when given.
std::string write_html(const Report& report, const Table* table);

/// "&", "<", ">" and the double quote as entities; everything else unchanged.
std::string html_escape(std::string_view text);

/// Decimal digits with a comma before every group of three from the right.
std::string group_thousands(uint64_t n);

}  // namespace qmk::export_
