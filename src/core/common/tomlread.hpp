// Reading the project's rule texts (rules/*.toml and the user's own rule files): one key holding
// an array of tables, each table read field by field into a record.
//
// Messages name the field and the table's place ("missing field `title` in rule 3"), the way
// the rule files' users see them; a fault deep in a field reader ends the whole read, so the
// readers throw `ReadError` and `read_tables` turns it into the text's one error. Nothing is
// thrown out of `read_tables`.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qmk::tomlread {

/// A fault in the text, with its whole message.
struct ReadError {
    std::string message;
};

/// One table of the array and how messages name it (" in rule 3").
class Item {
  public:
    Item(const toml::table& table, std::string where) : table_(table), where_(std::move(where)) {}

    const toml::table& table() const { return table_; }
    const std::string& where() const { return where_; }

    /// The field, or "missing field `key`" and the place.
    const toml::node& require(std::string_view key) const;
    /// A field's text, or "invalid type for `key`...: expected a string".
    std::string text(const toml::node& node, std::string_view key) const;
    std::string text(std::string_view key) const { return text(require(key), key); }
    /// The text of a field that may be missing (then empty).
    std::string optional_text(std::string_view key) const;
    /// A list of texts; a missing field is an empty list.
    std::vector<std::string> list(std::string_view key) const;
    /// A flag; a missing field is false.
    bool flag(std::string_view key) const;
    /// A whole number from 0 to `max`; a missing field is 0.
    uint64_t whole_number(std::string_view key, uint64_t max) const;

  private:
    [[noreturn]] void wrong_type(std::string_view key, std::string_view expected) const;

    const toml::table& table_;
    std::string where_;
};

/// The TOML reader's own message with its line and column.
std::string parse_error_text(const toml::parse_error& e);

/// Reads `text`'s array of tables under `key`, each through `read(const Item&)`, in order.
/// `item_word` names one table in messages ("rule" gives " in rule 3").
template <class T, class Read>
Result<std::vector<T>> read_tables(std::string_view text, std::string_view key,
                                   std::string_view item_word, Read&& read) {
    try {
        // The TOML reader itself refuses a key given twice in one table.
        const toml::table doc = toml::parse(text);
        const toml::node* node = doc.get(key);
        if (node == nullptr) return Error::invalid_data("missing field `" + std::string(key) + "`");
        const toml::array* arr = node->as_array();
        if (arr == nullptr) {
            return Error::invalid_data("invalid type for `" + std::string(key) +
                                       "`: expected an array of tables");
        }
        std::vector<T> out;
        out.reserve(arr->size());
        for (size_t i = 0; i < arr->size(); ++i) {
            std::string where = " in " + std::string(item_word) + " " + std::to_string(i + 1);
            const toml::table* t = (*arr)[i].as_table();
            if (t == nullptr)
                return Error::invalid_data("invalid type" + where + ": expected a table");
            out.push_back(read(Item(*t, std::move(where))));
        }
        return out;
    } catch (const toml::parse_error& e) {
        return Error::invalid_data(parse_error_text(e));
    } catch (const ReadError& e) {
        return Error::invalid_data(e.message);
    } catch (const std::exception& e) {
        return Error::invalid_data(e.what());
    }
}

/// Reports a compiled-in text that does not read and stops the process.
[[noreturn]] void abort_builtin(std::string_view name, const std::string& message);

/// The value of a compiled-in text's reading; a built-in text that does not read is a fault
/// of the build, reported with the text's name before the process stops.
template <class T>
T builtin_or_abort(Result<T> parsed, std::string_view name) {
    if (!parsed) abort_builtin(name, parsed.error().message);
    return std::move(parsed).value();
}

}  // namespace qmk::tomlread
