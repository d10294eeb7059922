#include "core/fileops/listfile.hpp"

#include "core/tree/pathstyle.hpp"
#include "platform/fs.hpp"

namespace qmk::listfile {

std::optional<Fields> Fields::of(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    Fields f;
    f.obj_ = &v.as_object();
    f.taken_.assign(f.obj_->size(), 0);
    return f;
}

const json::Value* Fields::take(std::string_view key) {
    // The parser has refused duplicate keys, so the first match is the only one.
    for (size_t i = 0; i < obj_->size(); ++i) {
        if ((*obj_)[i].first == key) {
            taken_[i] = 1;
            return &(*obj_)[i].second;
        }
    }
    return nullptr;
}

json::Object Fields::rest() const {
    json::Object out;
    for (size_t i = 0; i < obj_->size(); ++i) {
        if (!taken_[i]) out.push_back((*obj_)[i]);
    }
    return out;
}

std::optional<uint64_t> as_u64(const json::Value& v) {
    if (const auto* u = std::get_if<uint64_t>(&v.storage())) return *u;
    return std::nullopt;
}

std::optional<std::string> as_text(const json::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v.storage())) return *s;
    return std::nullopt;
}

std::optional<bool> as_bool(const json::Value& v) {
    if (const auto* b = std::get_if<bool>(&v.storage())) return *b;
    return std::nullopt;
}

std::optional<json::Value> read_document(const std::string& path) {
    auto bytes = platform::read_file(path, MAX_FILE_BYTES);
    if (!bytes) return std::nullopt;
    auto doc = json::parse_value(*bytes);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

std::string temp_path(const std::string& path) {
    const pathstyle::Style style = pathstyle::of_root(path);
    size_t name_at = 0;
    for (size_t i = path.size(); i > 0; --i) {
        if (pathstyle::is_separator(style, path[i - 1])) {
            name_at = i;
            break;
        }
    }
    const size_t dot = path.rfind('.');
    // A dot that starts the name (".hidden") does not begin an extension.
    if (dot != std::string::npos && dot > name_at) return path.substr(0, dot) + ".json.tmp";
    return path + ".json.tmp";
}

Status write_document(const std::string& path, const json::Value& root) {
    const pathstyle::Style style = pathstyle::of_root(path);
    size_t cut = std::string::npos;
    for (size_t i = path.size(); i > 0; --i) {
        if (pathstyle::is_separator(style, path[i - 1])) {
            cut = i - 1;
            break;
        }
    }
    if (cut != std::string::npos && cut > 0) {
        const std::string parent = path.substr(0, cut);
        // "C:" alone is a drive, not a folder to create.
        if (!(parent.size() == 2 && parent[1] == ':')) {
            Status made = platform::create_dirs(parent);
            if (!made) return made;
        }
    }
    return platform::write_file_via(path, temp_path(path), json::write(root, true));
}

void append_members(json::Value& obj, const json::Object& extra) {
    for (const auto& m : extra) obj.set(m.first, m.second);
}

}  // namespace qmk::listfile
