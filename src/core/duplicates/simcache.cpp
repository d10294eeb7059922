/*
 * Reads and writes the cache files and checks their documents, so each cache can stay with its own
 * entry layout. A read failure becomes empty text, and members refuses that as it refuses any
 * other text that is not a document, so callers have one path for "no cache". Numbers are taken
 * only as unsigned JSON integers and narrowed with a range check. Saving creates the parent folder
 * before the single write.
 */
#include "core/duplicates/simcache.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/common/json.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"

namespace qmk::simcache {

std::string read(const std::string& path) {
    auto text = platform::read_file(path, MAX_FILE);
    return text ? std::move(*text) : std::string();
}

std::optional<std::vector<Json>> members(std::string_view text,
                                         std::initializer_list<std::string_view> names) {
    auto doc = json::parse_strict(text);
    if (!doc) return std::nullopt;
    std::vector<Json> out;
    out.reserve(names.size());
    if (doc->is_object()) {
        for (std::string_view name : names) {
            auto it = doc->find(name);
            // One missing name refuses the whole document rather than giving a shorter list.
            if (it == doc->end()) return std::nullopt;
            out.push_back(std::move(*it));
        }
    } else if (doc->is_array() && doc->size() == names.size()) {
        for (Json& m : *doc) out.push_back(std::move(m));
    } else {
        return std::nullopt;
    }
    return out;
}

bool read_u64(const Json& j, uint64_t& out) {
    if (!j.is_number_unsigned()) return false;
    out = j.get<uint64_t>();
    return true;
}

bool read_u32(const Json& j, uint32_t& out) {
    uint64_t v = 0;
    // A value such as 4294967296 passes read_u64 but fails here, and `out` is left untouched.
    if (!read_u64(j, v) || v > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

Status save(const std::string& path, std::string_view text) {
    const std::string parent = platform::parent_path(path).value_or(std::string());
    // A path with no parent skips folder creation. If the folder cannot be created, that status is
    // returned and nothing is written.
    if (!parent.empty()) {
        Status s = platform::create_dirs(parent);
        if (!s) return s;
    }
    return platform::write_file(path, text);
}

}  // namespace qmk::simcache
