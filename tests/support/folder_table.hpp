// The columns of a folder's table as the exports write it, for the tests of each file format.
#pragma once

#include <vector>

#include "core/reports/export_table.hpp"

namespace qmk::testing {

inline std::vector<export_::Column> folder_columns() {
    using export_::ColumnKind;
    return {{"名稱", ColumnKind::Text},     {"類型", ColumnKind::Text},
            {"大小", ColumnKind::Size},     {"檔案數", ColumnKind::Count},
            {"修改日期", ColumnKind::Date}, {"路徑", ColumnKind::Text}};
}

}  // namespace qmk::testing
