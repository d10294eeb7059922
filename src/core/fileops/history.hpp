// The operations history "history.json" of the data folder, which the desktop application
// writes: one entry per file operation with the paths it touched.
//
// This program never adds entries; the removal of test data loads the list, takes entries out
// and saves the rest. Loading never fails: a missing, unreadable or malformed file (see
// `listfile`) is an empty history. Saving writes the known keys in their fixed order, defaulted
// ones written out, followed by any keys the reader did not know, as they were read (the first
// of a key given twice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json.hpp"
#include "platform/result.hpp"

namespace qmk::history {

/// One path an operation touched.
struct Item {
    std::string path;
    uint64_t size = 0;
    bool ok = false;
    json::Object unknown;  // members the reader did not know, in file order
};

/// One operation.
struct Entry {
    uint64_t id = 0;
    uint64_t at = 0;
    std::string kind;
    std::vector<Item> items;
    uint64_t bytes = 0;
    std::optional<std::string> target;
    std::string note;
    std::optional<uint64_t> undone;
    json::Object unknown;
};

struct History {
    std::vector<Entry> entries;
    json::Object unknown;  // root members beside "entries"

    /// The history in `path`; empty when the file is missing, unreadable or malformed.
    static History load(const std::string& path);
    /// Writes the history through "<name>.json.tmp" beside `path`, creating the folder first.
    Status save(const std::string& path) const;

    /// The text `save` writes.
    std::string text() const;
    /// The history in a file's text; nothing when the text is not a valid history.
    static std::optional<History> parse(std::string_view text);
};

}  // namespace qmk::history
