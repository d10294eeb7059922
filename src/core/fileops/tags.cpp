/*
 * Reads and writes the marks list as JSON. `parse` and `load` turn text into a JSON value,
 * `from_document` walks its "list" array through `read_tag`, and each level uses
 * `listfile::Fields` to take the known keys and keep the rest as `unknown`. `document` rebuilds
 * the same shape the other way round, known keys first and then the kept unknown members, and
 * `text` and `save` both write that value. One malformed tag rejects the whole document, and
 * `load` turns any rejection into an empty list.
 */
#include "core/fileops/tags.hpp"

#include "core/fileops/listfile.hpp"

namespace qmk::tags {
namespace {

using listfile::Fields;

// A tag needs a text "path" and unsigned "kind" and "added"; kind is stored in one byte, so a kind
// of 256 rejects the tag instead of wrapping to 0.
std::optional<Tag> read_tag(const json::Value& v) {
    auto f = Fields::of(v);
    if (!f) return std::nullopt;
    const json::Value* path = f->take("path");
    const json::Value* kind = f->take("kind");
    const json::Value* added = f->take("added");
    if (!path || !kind || !added) return std::nullopt;
    auto p = listfile::as_text(*path);
    auto k = listfile::as_u64(*kind);
    auto a = listfile::as_u64(*added);
    if (!p || !k || *k > 255 || !a) return std::nullopt;
    Tag t;
    t.path = std::move(*p);
    t.kind = static_cast<uint8_t>(*k);
    t.added = *a;
    // Keys that `take` did not claim become `unknown`, which `document` writes back after the
    // known three.
    auto rest = f->rest();
    if (!rest) return std::nullopt;
    t.unknown = std::move(*rest);
    return t;
}

std::optional<Tags> from_document(const json::Value& doc) {
    auto f = Fields::of(doc);
    if (!f) return std::nullopt;
    const json::Value* list = f->take("list");
    if (!list || !list->is_array()) return std::nullopt;
    Tags t;
    for (const json::Value& tv : list->as_array()) {
        auto tag = read_tag(tv);
        // A single bad tag makes the whole document invalid, not just that entry.
        if (!tag) return std::nullopt;
        t.list.push_back(std::move(*tag));
    }
    auto rest = f->rest();
    if (!rest) return std::nullopt;
    t.unknown = std::move(*rest);
    return t;
}

json::Value document(const Tags& t) {
    json::Value root = json::Value::object();
    json::Value list = json::Value::array();
    for (const Tag& tag : t.list) {
        json::Value v = json::Value::object();
        v.set("path", tag.path);
        v.set("kind", static_cast<unsigned>(tag.kind));
        v.set("added", tag.added);
        listfile::append_members(v, tag.unknown);
        list.push(std::move(v));
    }
    root.set("list", std::move(list));
    listfile::append_members(root, t.unknown);
    return root;
}

}  // namespace

std::optional<Tags> Tags::parse(std::string_view text) {
    auto doc = json::parse_value(text, json::Keys::All);
    if (!doc) return std::nullopt;
    return from_document(*doc);
}

// A missing, unreadable or malformed file all give the same empty list, so callers cannot tell
// them from a file with no marks.
Tags Tags::load(const std::string& path) {
    auto doc = listfile::read_document(path);
    if (!doc) return {};
    auto t = from_document(*doc);
    return t ? std::move(*t) : Tags{};
}

std::string Tags::text() const { return json::write(document(*this), true); }

Status Tags::save(const std::string& path) const {
    return listfile::write_document(path, document(*this));
}

}  // namespace qmk::tags
