// The folder table that every export format renders, and what the formats share.
//
// A `Table` is plain data: named, typed columns and rows of cells. `children_table`
// builds the six-column table of one folder's live children, largest first. Writers
// read a cell against its column's kind: a number column takes a `Num` cell as it is
// and reads a text cell as an unsigned decimal ("+42" is 42; anything else is 0), a text
// column writes a number as its digits. Writers never pad a short row and ignore cells
// past the last column.
//
// Category names and colours are indexed by the file category (0-9) of the tree; any
// other id reads as category 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/reports/export.hpp"

namespace qmk::tree {
struct Tree;
}

namespace qmk::export_ {

enum class ColumnKind : uint8_t { Text = 0, Size = 1, Count = 2, Date = 3 };

struct Column {
    std::string title;
    ColumnKind kind = ColumnKind::Text;
};

/// A table cell: a text or an unsigned number.
struct Cell {
    bool is_num = false;
    uint64_t num = 0;
    std::string text;

    static Cell of_text(std::string t) {
        Cell c;
        c.text = std::move(t);
        return c;
    }
    static Cell of_num(uint64_t n) {
        Cell c;
        c.is_num = true;
        c.num = n;
        return c;
    }
};

struct Table {
    std::string name;  // the folder's short name
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
};

struct Category {
    uint8_t id;
    std::string_view name;
    std::string_view color;
};

inline constexpr std::array<Category, 10> CATEGORIES = {{
    {0, "其他", "#c3c2b7"},
    {1, "影片", "#2a78d6"},
    {2, "圖片", "#1baf7a"},
    {3, "音訊", "#e34948"},
    {4, "文件", "#e87ba4"},
    {5, "壓縮檔 / 光碟映像", "#eda100"},
    {6, "程式檔", "#6250d6"},
    {7, "程式碼", "#008300"},
    {8, "程式開發的暫存（可重建）", "#eb6834"},
    {9, "系統檔案", "#898781"},
}};

/// The category row of an id; ids above 9 read as row 0.
inline const Category& category(unsigned id) { return CATEGORIES[id < 10 ? id : 0]; }

/// The text written for a folder in the type column.
inline constexpr std::string_view FOLDER_TYPE = "資料夾";

/// A cell read as a number: a `Num` as it is; a text as an optional "+" and one or more
/// digits that fit 64 bits, anything else 0.
uint64_t cell_number(const Cell& cell);

/// A cell read as text: its text, or the decimal digits of a number.
std::string cell_text(const Cell& cell);

/// The local date of Unix seconds as "2024/05/01"; empty for 0 (no date).
std::string date_text(uint64_t unix_seconds);

/// The six-column table of the live children of `node`, largest first.
Table children_table(const tree::Tree& tree, uint32_t node);

/// The short name of a folder table: the last piece of `name` after trailing separators
/// are removed, or `name` itself when that piece is empty. `separator` is '\\' for a
/// Windows tree and '/' for a POSIX tree.
std::string table_name(std::string_view name, char separator);

}  // namespace qmk::export_
