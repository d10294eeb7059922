/*
 * Field readers for one table of a TOML array, the parse-error text, and the stop for compiled-in
 * texts that do not read. Every reader looks its key up in table_. A missing field either gets a
 * default or is reported by require. A mistyped field goes to wrong_type, which throws a ReadError
 * whose message names the key and where_. read_tables in the header catches these and turns them
 * into the text's one error.
 */
#include "core/common/tomlread.hpp"

#include <cstdio>
#include <cstdlib>

namespace qmk::tomlread {

const toml::node& Item::require(std::string_view key) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) throw ReadError{"missing field `" + std::string(key) + "`" + where_};
    return *n;
}

void Item::wrong_type(std::string_view key, std::string_view expected) const {
    throw ReadError{"invalid type for `" + std::string(key) + "`" + where_ + ": expected " +
                    std::string(expected)};
}

std::string Item::text(const toml::node& node, std::string_view key) const {
    const auto* s = node.as_string();
    // wrong_type never returns, so s is dereferenced below only when it is non-null.
    if (s == nullptr) wrong_type(key, "a string");
    return s->get();
}

std::string Item::optional_text(std::string_view key) const {
    const toml::node* n = table_.get(key);
    return n == nullptr ? std::string() : text(*n, key);
}

std::vector<std::string> Item::list(std::string_view key) const {
    std::vector<std::string> out;
    const toml::node* n = table_.get(key);
    if (n == nullptr) return out;
    const auto* arr = n->as_array();
    if (arr == nullptr) wrong_type(key, "an array of strings");
    out.reserve(arr->size());
    for (const toml::node& item : *arr) {
        const auto* s = item.as_string();
        // One wrong element fails the whole list, and the message names the key but not the
        // element's position.
        if (s == nullptr) {
            throw ReadError{"invalid type in `" + std::string(key) + "`" + where_ +
                            ": expected a string"};
        }
        out.push_back(s->get());
    }
    return out;
}

bool Item::flag(std::string_view key) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return false;
    const auto* b = n->as_boolean();
    if (b == nullptr) wrong_type(key, "a boolean");
    return b->get();
}

uint64_t Item::whole_number(std::string_view key, uint64_t max) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return 0;
    const auto* v = n->as_integer();
    if (v == nullptr) wrong_type(key, "an unsigned integer");
    const int64_t x = v->get();
    // The sign is tested before the cast, since a negative int64_t cast to uint64_t would wrap to
    // a huge value. With max 100, 100 passes and 101 throws.
    if (x < 0 || static_cast<uint64_t>(x) > max) {
        throw ReadError{"invalid value for `" + std::string(key) + "`" + where_ + ": " +
                        std::to_string(x) + " is out of range"};
    }
    return static_cast<uint64_t>(x);
}

std::string parse_error_text(const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return "TOML parse error at line " + std::to_string(begin.line) + ", column " +
           std::to_string(begin.column) + ": " + std::string(e.description());
}

void abort_builtin(std::string_view name, const std::string& message) {
    // %.*s prints exactly name.size() bytes, since a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(name.size()), name.data(), message.c_str());
    std::abort();
}

}  // namespace qmk::tomlread
