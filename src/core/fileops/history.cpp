/*
 * Reads and writes the operations history through listfile's `Fields`. Reading goes
 * `from_document`, then `read_entry` for each entry, then `read_item` for each path. Any missing
 * required key, value of the wrong type or known key given twice rejects the whole history, not
 * just that record. Writing mirrors this: `document` calls `entry_value`, which calls
 * `item_value`. Known keys are written in a fixed order, followed by the unknown members that
 * `rest` kept at read time. `parse` works on text and returns nothing on failure; `load` works on
 * a file and gives an empty history instead.
 */
#include "core/fileops/history.hpp"

#include "core/fileops/listfile.hpp"

namespace qmk::history {
namespace {

using listfile::Fields;

// "path", "size" and "ok" are all required. `rest` is called only after every known key has been
// taken, so none of them lands among the unknown members.
std::optional<Item> read_item(const json::Value& v) {
    auto f = Fields::of(v);
    if (!f) return std::nullopt;
    const json::Value* path = f->take("path");
    const json::Value* size = f->take("size");
    const json::Value* ok = f->take("ok");
    if (!path || !size || !ok) return std::nullopt;
    Item it;
    auto p = listfile::as_text(*path);
    auto s = listfile::as_u64(*size);
    auto o = listfile::as_bool(*ok);
    if (!p || !s || !o) return std::nullopt;
    it.path = std::move(*p);
    it.size = *s;
    it.ok = *o;
    auto rest = f->rest();
    if (!rest) return std::nullopt;
    it.unknown = std::move(*rest);
    return it;
}

std::optional<Entry> read_entry(const json::Value& v) {
    auto f = Fields::of(v);
    if (!f) return std::nullopt;
    const json::Value* id = f->take("id");
    const json::Value* at = f->take("at");
    const json::Value* kind = f->take("kind");
    const json::Value* items = f->take("items");
    const json::Value* bytes = f->take("bytes");
    const json::Value* target = f->take("target");
    const json::Value* note = f->take("note");
    const json::Value* undone = f->take("undone");
    // "id", "at", "kind", "items" and "bytes" are required. "target", "note" and "undone" may be
    // absent, but they are still taken first so they are not kept as unknown.
    if (!id || !at || !kind || !items || !bytes) return std::nullopt;
    Entry e;
    auto i = listfile::as_u64(*id);
    auto a = listfile::as_u64(*at);
    auto k = listfile::as_text(*kind);
    auto b = listfile::as_u64(*bytes);
    if (!i || !a || !k || !b || !items->is_array()) return std::nullopt;
    e.id = *i;
    e.at = *a;
    e.kind = std::move(*k);
    e.bytes = *b;
    // A single item that fails to read drops the entry, and with it the whole history.
    for (const json::Value& iv : items->as_array()) {
        auto it = read_item(iv);
        if (!it) return std::nullopt;
        e.items.push_back(std::move(*it));
    }
    // Only an absent key takes its default; a null where text belongs is a type error.
    if (target && !target->is_null()) {
        auto t = listfile::as_text(*target);
        if (!t) return std::nullopt;
        e.target = std::move(*t);
    }
    // An absent note keeps the empty default. A present note must be text.
    if (note) {
        auto n = listfile::as_text(*note);
        if (!n) return std::nullopt;
        e.note = std::move(*n);
    }
    // "undone" follows the same null-or-absent rule as "target".
    if (undone && !undone->is_null()) {
        auto u = listfile::as_u64(*undone);
        if (!u) return std::nullopt;
        e.undone = *u;
    }
    auto rest = f->rest();
    if (!rest) return std::nullopt;
    e.unknown = std::move(*rest);
    return e;
}

json::Value item_value(const Item& it) {
    json::Value v = json::Value::object();
    v.set("path", it.path);
    v.set("size", it.size);
    v.set("ok", it.ok);
    listfile::append_members(v, it.unknown);
    return v;
}

json::Value entry_value(const Entry& e) {
    json::Value v = json::Value::object();
    v.set("id", e.id);
    v.set("at", e.at);
    v.set("kind", e.kind);
    json::Value items = json::Value::array();
    for (const Item& it : e.items) items.push(item_value(it));
    v.set("items", std::move(items));
    v.set("bytes", e.bytes);
    v.set("target", e.target ? json::Value(*e.target) : json::Value());
    // The note is always written, as empty text when none was read.
    v.set("note", e.note);
    v.set("undone", e.undone ? json::Value(*e.undone) : json::Value());
    // Unknown members come after the known keys. `rest` never returns a taken key, so no known key
    // is written twice.
    listfile::append_members(v, e.unknown);
    return v;
}

json::Value document(const History& h) {
    json::Value root = json::Value::object();
    json::Value list = json::Value::array();
    for (const Entry& e : h.entries) list.push(entry_value(e));
    root.set("entries", std::move(list));
    listfile::append_members(root, h.unknown);
    return root;
}

std::optional<History> from_document(const json::Value& doc) {
    auto f = Fields::of(doc);
    if (!f) return std::nullopt;
    const json::Value* entries = f->take("entries");
    // The root must be an object whose "entries" is an array; an empty array gives a history with
    // no entries.
    if (!entries || !entries->is_array()) return std::nullopt;
    History h;
    for (const json::Value& ev : entries->as_array()) {
        auto e = read_entry(ev);
        if (!e) return std::nullopt;
        h.entries.push_back(std::move(*e));
    }
    auto rest = f->rest();
    if (!rest) return std::nullopt;
    h.unknown = std::move(*rest);
    return h;
}

}  // namespace

std::optional<History> History::parse(std::string_view text) {
    auto doc = json::parse_value(text, json::Keys::All);
    if (!doc) return std::nullopt;
    return from_document(*doc);
}

History History::load(const std::string& path) {
    auto doc = listfile::read_document(path);
    // An unreadable file and an invalid document both end in an empty history, never in an error.
    if (!doc) return {};
    auto h = from_document(*doc);
    return h ? std::move(*h) : History{};
}

// The same pretty JSON that `save` hands to `write_document`.
std::string History::text() const { return json::write(document(*this), true); }

Status History::save(const std::string& path) const {
    return listfile::write_document(path, document(*this));
}

}  // namespace qmk::history
