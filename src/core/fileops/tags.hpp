// The marks list "tags.json" of the data folder, which the desktop application writes: the
// paths a user marked, each with a kind and the time it was added.
//
// Read and written like the history (see `listfile`): loading never fails (anything malformed
// is an empty list), saving goes through "tags.json.tmp" and keeps the keys the reader did not
// know after the known ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json.hpp"
#include "platform/result.hpp"

namespace qmk::tags {

struct Tag {
    std::string path;
    uint8_t kind = 0;
    uint64_t added = 0;
    json::Object unknown;  // members the reader did not know, in file order
};

struct Tags {
    std::vector<Tag> list;
    json::Object unknown;  // root members beside "list"

    /// The marks in `path`; empty when the file is missing, unreadable or malformed.
    static Tags load(const std::string& path);
    /// Writes the marks through "<name>.json.tmp" beside `path`, creating the folder first.
    Status save(const std::string& path) const;

    /// The text `save` writes.
    std::string text() const;
    /// The marks in a file's text; nothing when the text is not a valid marks list.
    static std::optional<Tags> parse(std::string_view text);
};

}  // namespace qmk::tags
