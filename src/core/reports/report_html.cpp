/*
 * Renders a Report, and optionally a folder table, as one self-contained HTML page. The page has
 * an inline stylesheet and four summary cards, then sections for the largest folders, file-type
 * shares, reclaimable space and the table. A footer gives the app line and the local time of
 * `now`. Every text taken from the tree, the rules or the table passes through html_escape, while
 * category colours and fixed labels are written as they are. main_category here picks the colour
 * of each top folder's bar.
 */
#include "core/reports/report_html.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "core/cleanup/rules.hpp"
#include "core/reports/analysis.hpp"
#include "core/reports/markup.hpp"
#include "core/tree/tree.hpp"

namespace qmk::export_ {
namespace {

// The dark palette follows the system colour scheme through the media query. The classes defined
// here (n, bar, stack, sw, pill, big, path, card) are the ones the section writers emit.
constexpr std::string_view STYLE = R"(
:root{--bg:#f7f6f2;--card:#fff;--ink:#1b1b19;--muted:#6b6a64;--line:#e3e1da;--track:#efeee9;--accent:#1f6f5c}
@media (prefers-color-scheme:dark){:root{--bg:#1a1a18;--card:#242422;--ink:#f0efec;--muted:#a3a29b;--line:#3a3936;--track:#2f2e2b;--accent:#5fbfa3}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font-size:15px;line-height:1.55;font-family:"Segoe UI","Microsoft JhengHei UI","Microsoft JhengHei",sans-serif}
main{max-width:1080px;margin:0 auto;padding:32px 28px 48px}
h1{font-size:26px;margin:0 0 4px}
header .path{font-family:Consolas,monospace;color:var(--muted);word-break:break-all}
.cards{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;margin-top:20px}
.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px 16px}
.card .k{font-size:13px;color:var(--muted)}
.card .v{font-size:24px;font-weight:600}
section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:18px 20px;margin-top:18px}
h2{font-size:18px;margin:0 0 12px}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;vertical-align:middle;padding:6px 8px;border-bottom:1px solid var(--line)}
th{color:var(--muted);font-weight:500;font-size:13px}
.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.bar{height:12px;background:var(--track);border-radius:3px;min-width:160px}
.bar i{display:block;height:100%;border-radius:3px}
.stack{display:flex;height:22px;border-radius:5px;overflow:hidden;margin-bottom:12px}
.stack i{display:block;height:100%}
.sw{display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:7px;vertical-align:middle}
.pill{font-size:12px;padding:1px 8px;border-radius:99px;border:1px solid var(--line)}
.pill.safe{color:#14714f;border-color:#9fd4bf}
.pill.review{color:#9a5b00;border-color:#efc77f}
.big{font-size:22px;font-weight:600;color:var(--accent)}
footer{color:var(--muted);font-size:12px;margin-top:22px}
td.path{font-family:Consolas,monospace;font-size:12.5px;word-break:break-all}
)";

// to_chars writes fixed-point text independent of the C locale, so 12.345 with 1 decimal gives
// "12.3". 400 bytes hold any finite double in fixed notation with the one or two decimals passed
// here.
std::string fixed(double v, int decimals) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

// The label and value are written without escaping. Callers pass fixed labels and size or
// grouped-number text.
void card(std::string& out, std::string_view label, const std::string& value) {
    out += "<div class=\"card\"><div class=\"k\">";
    out += label;
    out += "</div><div class=\"v\">";
    out += value;
    out += "</div></div>";
}

// This is a right-aligned numeric cell, and its text goes in unescaped. Callers pass only size,
// count, percent or date text.
void td_n(std::string& out, const std::string& text) {
    out += "<td class=\"n\">";
    out += text;
    out += "</td>";
}

/// A path cell gets the monospace class: a text with a backslash, or a POSIX absolute path.
bool looks_like_path(std::string_view text) {
    // A backslash anywhere or a leading slash counts as a path. "C:\a" and "/home" qualify, "a/b"
    // does not.
    return text.find('\\') != std::string_view::npos || (!text.empty() && text.front() == '/');
}

void top_section(std::string& out, const Report& r) {
    out +=
        "<section><h2>前 20 大資料夾</h2><table><tr><th>資料夾</th><th></th>"
        "<th class=\"n\">大小</th><th class=\"n\">占比</th><th class=\"n\">檔案數</th></tr>";
    // An empty list still leaves the header row, plus one spanning row saying there are no
    // subfolders.
    if (r.top.empty()) {
        out += "<tr><td colspan=\"5\">這裡沒有子資料夾</td></tr>";
    }
    // Bars are scaled to the first, largest folder, so that folder fills 100%. A folder of 300
    // bytes beside a largest of 1200 gets 25.0%. The max with 1 avoids dividing by zero when every
    // folder has 0 bytes.
    const double largest =
        r.top.empty() ? 1.0 : static_cast<double>(std::max<uint64_t>(r.top[0].size, 1));
    for (const TopFolder& t : r.top) {
        const double bar = static_cast<double>(t.size) * 100.0 / largest;
        // The share is of the node's total size. A node of size 0 shows 0.0% instead of dividing
        // by zero.
        const double share =
            r.size == 0 ? 0.0 : static_cast<double>(t.size) * 100.0 / static_cast<double>(r.size);
        // An id above 9 reads as category 0, so the colour lookup never goes out of range.
        const Category& c = category(t.category);
        out += "<tr><td>" + html_escape(t.name) + "</td><td><div class=\"bar\" title=\"主要是";
        out += html_escape(c.name);
        out += "\"><i style=\"width:" + fixed(bar, 1) + "%;background:";
        out += c.color;
        out += "\"></i></div></td>";
        td_n(out, size_text(t.size));
        td_n(out, fixed(share, 1) + "%");
        td_n(out, group_thousands(t.files));
        out += "</tr>";
    }
    out +=
        "</table><p style=\"color:var(--muted);font-size:13px;margin:10px 0 0\">"
        "長條顏色 = 該資料夾裡占最多空間的檔案類型</p></section>";
}

void types_section(std::string& out, const Report& r) {
    uint64_t sum = 0;
    // Percentages are of the sum of the listed types, not of the node size, so the stacked
    // segments together span the whole bar.
    for (const TypeShare& t : r.types) sum += t.size;
    const double divisor = static_cast<double>(std::max<uint64_t>(sum, 1));
    out += "<section><h2>檔案類型占比</h2><div class=\"stack\">";
    for (const TypeShare& t : r.types) {
        const Category& c = category(t.category);
        // Stack segment widths carry two decimals, while the table's percentages below carry one.
        out += "<i title=\"" + html_escape(c.name) +
               "\" style=\"width:" + fixed(static_cast<double>(t.size) * 100.0 / divisor, 2) +
               "%;background:";
        out += c.color;
        out += "\"></i>";
    }
    out +=
        "</div><table><tr><th>類型</th><th class=\"n\">大小</th><th class=\"n\">占比</th>"
        "<th class=\"n\">檔案數</th></tr>";
    for (const TypeShare& t : r.types) {
        const Category& c = category(t.category);
        out += "<tr><td><span class=\"sw\" style=\"background:";
        out += c.color;
        out += "\"></span>" + html_escape(c.name) + "</td>";
        td_n(out, size_text(t.size));
        td_n(out, fixed(static_cast<double>(t.size) * 100.0 / divisor, 1) + "%");
        td_n(out, group_thousands(t.files));
        out += "</tr>";
    }
    out += "</table></section>";
}

// `reclaimable` is the sum of r.reclaim that write_html computed. It is shown even when the list
// is empty, and then it reads "0 B".
void reclaim_section(std::string& out, const Report& r, uint64_t reclaimable) {
    out += "<section><h2>可回收的空間</h2><p>依清理規則，大約可以清出 <span class=\"big\">" +
           size_text(reclaimable) +
           "</span>。刪除前請在 app 裡確認；「建議先看一下」的項目要自己判斷。</p>";
    if (r.reclaim.empty()) {
        out += "<p>沒有找到可以清理的項目。</p></section>";
        return;
    }
    out +=
        "<table><tr><th>項目</th><th>判斷</th><th class=\"n\">項目數</th>"
        "<th class=\"n\">大小</th></tr>";
    for (const ReclaimRow& row : r.reclaim) {
        // The pill starts as "review" with the label 有風險. Safe switches both the pill and the
        // label, and Review switches only the label. Any other risk keeps 有風險 with the review
        // colouring.
        std::string_view pill = "review";
        std::string_view label = "有風險";
        if (row.risk == rules::Risk::Safe) {
            pill = "safe", label = "安全";
        } else if (row.risk == rules::Risk::Review) {
            label = "建議先看一下";
        }
        out += "<tr><td>" + html_escape(row.title) + "</td><td><span class=\"pill ";
        out += pill;
        out += "\">";
        out += label;
        out += "</span></td>";
        td_n(out, group_thousands(row.count));
        td_n(out, size_text(row.total));
        out += "</tr>";
    }
    out += "</table></section>";
}

void table_section(std::string& out, const Table& table) {
    // The heading gives the table name and its row count with grouped digits, so 1234 rows read
    // "1,234 筆".
    out += "<section><h2>" + html_escape(table.name) + "（" + group_thousands(table.rows.size()) +
           " 筆）</h2><table><tr>";
    for (const Column& c : table.columns) {
        // Text columns align left and every number kind aligns right, matching the cells written
        // below.
        out += c.kind == ColumnKind::Text ? "<th>" : "<th class=\"n\">";
        out += html_escape(c.title);
        out += "</th>";
    }
    out += "</tr>";
    for (const auto& row : table.rows) {
        out += "<tr>";
        // A short row gets fewer cells and cells past the last column are dropped, as in the
        // workbook writer.
        const size_t n = std::min(row.size(), table.columns.size());
        for (size_t i = 0; i < n; ++i) {
            const Cell& cell = row[i];
            switch (table.columns[i].kind) {
                case ColumnKind::Size:
                    td_n(out, size_text(cell_number(cell)));
                    break;
                case ColumnKind::Count:
                    td_n(out, group_thousands(cell_number(cell)));
                    break;
                case ColumnKind::Date:
                    // A 0 date gives an empty cell that is still right-aligned.
                    td_n(out, date_text(cell_number(cell)));
                    break;
                case ColumnKind::Text: {
                    const std::string text = cell_text(cell);
                    // Path-like text gets the monospace class, which lets long paths break at any
                    // character.
                    out += looks_like_path(text) ? "<td class=\"path\">" : "<td>";
                    out += html_escape(text);
                    out += "</td>";
                    break;
                }
            }
        }
        out += "</tr>";
    }
    out += "</table></section>";
}

}  // namespace

// Text is copied byte by byte, with only the four ASCII special characters replaced. The bytes of
// multibyte UTF-8 are all 0x80 or above, so they pass through unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!markup::append_entity(out, c)) out.push_back(c);
    return out;
}

// A comma goes before each digit whose distance from the end is a multiple of 3. So 1234567 gives
// "1,234,567" and 999 gives "999".
std::string group_thousands(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

Report report(const Tree& tree, uint32_t node, uint64_t now) {
    Report r;
    const tree::Node& n = tree.node(node);
    std::vector<uint32_t> dirs;
    // Children sit at consecutive ids from first_child, and only folders that are not removed can
    // be top folders.
    if (n.first_child != tree::NONE) {
        for (uint32_t i = 0; i < n.child_count; ++i) {
            const uint32_t id = n.first_child + i;
            const tree::Node& c = tree.node(id);
            if (c.is_dir() && !c.is_removed()) dirs.push_back(id);
        }
    }
    std::sort(dirs.begin(), dirs.end(),
              [&tree](uint32_t a, uint32_t b) { return tree.node(a).size > tree.node(b).size; });
    // The list is sorted largest first before it is cut, so the kept TOP_FOLDERS are the biggest
    // ones.
    if (dirs.size() > TOP_FOLDERS) dirs.resize(TOP_FOLDERS);
    for (uint32_t id : dirs) {
        const tree::Node& c = tree.node(id);
        r.top.push_back({tree.name(id), c.size, c.files, main_category(tree, id)});
    }

    for (const analysis::TypeStat& t : analysis::type_breakdown(tree, node)) {
        if (t.size > 0) r.types.push_back({t.size, t.category, t.files});
    }
    // Categories of equal size keep the order type_breakdown gave them.
    std::stable_sort(r.types.begin(), r.types.end(),
                     [](const TypeShare& a, const TypeShare& b) { return a.size > b.size; });

    const auto& rules_list = rules::builtin();
    for (const rules::Group& g : rules::evaluate(tree, node, rules_list, now)) {
        if (g.rule >= rules_list.size()) continue;
        const rules::Rule& rule = rules_list[g.rule];
        // Groups from risky or no_delete rules, and empty groups, are left out of the reclaim list
        // and of its total.
        if (rule.risk == rules::Risk::Risky || rule.no_delete || g.total == 0) continue;
        r.reclaim.push_back({rule.title, g.total, g.items.size(), rule.risk});
    }

    r.path = tree.path(node);
    r.size = n.size;
    r.files = n.files;
    r.dirs = n.dirs;
    r.app = std::string(APP_LINE);
    r.now = now;
    return r;
}

// Walks the folder's subtree and adds each visited node's size to the slot of its category, with
// ids above 9 going to slot 0.
uint8_t main_category(const Tree& tree, uint32_t folder) {
    std::array<uint64_t, 10> slots{};
    tree.walk(folder, [&](uint32_t id) {
        const tree::Node& n = tree.node(id);
        slots[n.category() <= 9 ? n.category() : 0] += n.size;
    });
    // Because of >=, a tie goes to the higher id: slots 2 and 5 both at 100 give 5. A subtree
    // whose slots are all 0 gets 9.
    uint8_t best = 9;
    uint64_t most = 0;
    for (uint8_t c = 0; c < 10; ++c) {
        if (slots[c] > 0 && slots[c] >= most) {
            most = slots[c];
            best = c;
        }
    }
    return best;
}

std::string write_html(const Report& r, const Table* table) {
    uint64_t reclaimable = 0;
    // The same sum feeds the summary card and the reclaim section, so the two always agree.
    for (const ReclaimRow& row : r.reclaim) reclaimable += row.total;
    // The path is escaped once and used in both the title and the header.
    const std::string path = html_escape(r.path);

    std::string out;
    // Reserves 16384 bytes for the fixed parts of the page plus about 400 bytes per table row.
    out.reserve(16384 + (table ? table->rows.size() * 400 : 0));
    out +=
        "<!DOCTYPE html>\n<html lang=\"zh-TW\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>空間報告：";
    out += path;
    out += "</title><style>";
    out += STYLE;
    out += "</style></head><body><main><header><h1>空間報告</h1><div class=\"path\">";
    out += path;
    out += "</div></header><div class=\"cards\">";
    card(out, "總大小", size_text(r.size));
    card(out, "檔案", group_thousands(r.files));
    card(out, "資料夾", group_thousands(r.dirs));
    card(out, "可回收（建議清理）", size_text(reclaimable));
    out += "</div>";
    top_section(out, r);
    types_section(out, r);
    reclaim_section(out, r, reclaimable);
    // The folder table section is written only when a table pointer is given.
    if (table) table_section(out, *table);

    // The footer time is the local time of r.now to the minute, written as year/month/day
    // hour:minute with the later four fields padded to two digits.
    const LocalTime t = local_time(r.now);
    char when[64];
    std::snprintf(when, sizeof when, "%u/%02u/%02u %02u:%02u", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute});
    out +=
        "<footer>" + html_escape(r.app) + "・產生於 " + when + "</footer></main></body></html>\n";
    return out;
}

}  // namespace qmk::export_
