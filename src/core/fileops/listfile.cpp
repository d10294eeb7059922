/*
 * Shared machinery of the list files. `Fields` lets a reader take known keys from one object and
 * collect the rest. Typed accessors read single values. `read_document` and `write_document` load
 * a file and save it through a temporary file beside it. Each `Fields` keeps a pointer into the
 * parsed object, so the document must outlive the `Fields` built from it.
 */
#include "core/fileops/listfile.hpp"

#include <set>

#include "core/tree/pathstyle.hpp"
#include "platform/fs.hpp"

namespace qmk::listfile {

std::optional<Fields> Fields::of(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    Fields f;
    f.obj_ = &v.as_object();
    // One zero byte per member, in the same order as the object's members; `take` sets the byte of
    // each copy of a key it finds.
    f.taken_.assign(f.obj_->size(), 0);
    return f;
}

const json::Value* Fields::take(std::string_view key) {
    const json::Value* found = nullptr;
    // The scan does not stop at the first match. Every copy of the key is marked taken and a
    // second copy sets `repeated_`, while the first copy's value is the one returned.
    for (size_t i = 0; i < obj_->size(); ++i) {
        if ((*obj_)[i].first != key) continue;
        taken_[i] = 1;
        if (found != nullptr) {
            repeated_ = true;
        } else {
            found = &(*obj_)[i].second;
        }
    }
    return found;
}

namespace {

// `v` with the later members of every object that repeat a key dropped, at every level.
json::Value first_of_each(const json::Value& v) {
    if (v.is_array()) {
        json::Value out = json::Value::array();
        for (const json::Value& e : v.as_array()) out.push(first_of_each(e));
        return out;
    }
    if (!v.is_object()) return v;
    json::Value out = json::Value::object();
    // The views point at the keys inside `v` and stay valid while `v` lives.
    std::set<std::string_view> seen;
    for (const auto& [k, m] : v.as_object()) {
        if (seen.insert(k).second) out.set(k, first_of_each(m));
    }
    return out;
}

}  // namespace

std::optional<json::Object> Fields::rest() const {
    if (repeated_) return std::nullopt;
    json::Object out;
    std::set<std::string_view> seen;
    for (size_t i = 0; i < obj_->size(); ++i) {
        const auto& [k, v] = (*obj_)[i];
        // For example, {"a":1,"x":1,"x":2} after take("a") gives only ("x",1). A repeat of an
        // untaken key is skipped here, not rejected.
        if (!taken_[i] && seen.insert(k).second) out.emplace_back(k, first_of_each(v));
    }
    return out;
}

std::optional<uint64_t> as_u64(const json::Value& v) {
    // Only a value stored as uint64_t qualifies; a number the parser stored in any other form
    // gives nothing.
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
    auto doc = json::parse_value(*bytes, json::Keys::All);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

std::string temp_path(const std::string& path) {
    const pathstyle::Style style = pathstyle::of_root(path);
    size_t name_at = 0;
    // `name_at` is the index just after the last separator, or 0 when there is none.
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
    // A separator at index 0 (the root) or no separator at all leaves no folder to create.
    if (cut != std::string::npos && cut > 0) {
        const std::string parent = path.substr(0, cut);
        // "C:" alone is a drive, not a folder to create.
        if (!(parent.size() == 2 && parent[1] == ':')) {
            Status made = platform::create_dirs(parent);
            if (!made) return made;
        }
    }
    // The target is written through the temporary file given by `temp_path`.
    return platform::write_file_via(path, temp_path(path), json::write(root, true));
}

void append_members(json::Value& obj, const json::Object& extra) {
    // Members are set in the order of `extra`, after whatever `obj` already holds.
    for (const auto& m : extra) obj.set(m.first, m.second);
}

}  // namespace qmk::listfile
