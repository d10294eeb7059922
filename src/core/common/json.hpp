// JSON: our own writer, and a strict front end over nlohmann-json for reading.
//
// The writer follows the number format of every JSON file and report this
// program writes: floating values in the shortest form that reads back
// exactly, with ".0" after whole numbers, in exponent form below 0.00001 and
// from 1e16 up, and null when not finite. Strings are escaped the usual way
// (quote, backslash, control characters; other characters stay UTF-8), and
// ill-formed UTF-8 is written as U+FFFD so the output is always valid JSON.
// The control characters are all of them: C0, DEL and C1 come out as
// "\u00XX", so the text holds no byte a terminal acts on and goes to the
// console as it is.
// Objects keep their members in insertion order (records are written in
// field order); `sort_keys` orders them by key for objects built member by
// member. Pretty output indents by two blanks.
//
// Reading: every JSON text that comes from outside (tool answers, caches,
// list files, records) goes through `read`, which refuses text nested deeper
// than `MAX_DEPTH` before nlohmann-json builds anything. nlohmann builds and
// frees a value without recursion, but writing one out, copying it and our
// own walks over it recurse once per level, so a tool answer nested 100,000
// deep would otherwise end the program on a stack overflow. The depth is
// counted over the brackets outside strings, which is the nesting itself for
// every text that parses; text that does not parse fails either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace qmk::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
  public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<int64_t>(i)) {}
    Value(long i) : v_(static_cast<int64_t>(i)) {}
    Value(long long i) : v_(static_cast<int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<uint64_t>(i)) {}
    Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
    Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    bool is_null() const { return v_.index() == 0; }
    bool is_array() const { return v_.index() == 6; }
    bool is_object() const { return v_.index() == 7; }

    /// Appends a member to an object value (keeps insertion order).
    Value& set(std::string key, Value v);
    /// Appends an element to an array value.
    Value& push(Value v);

    Array& as_array() { return *std::get<6>(v_); }
    const Array& as_array() const { return *std::get<6>(v_); }
    Object& as_object() { return *std::get<7>(v_); }
    const Object& as_object() const { return *std::get<7>(v_); }

    using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                                 std::shared_ptr<Array>, std::shared_ptr<Object>>;
    const Storage& storage() const { return v_; }

  private:
    Storage v_;
};

/// Sorts the members of every object by key (byte order), nested ones included.
void sort_keys(Value& v);

/// The JSON text of a value; `pretty` indents by two blanks and puts members on their own lines.
std::string write(const Value& v, bool pretty);

/// A floating value in the number format described above ("1.0", "0.1", "1e16", "null").
std::string format_double(double d);

/// `s` as a quoted, escaped JSON string.
std::string quote(std::string_view s);

/// The deepest nesting of arrays and objects that a reader accepts.
inline constexpr int MAX_DEPTH = 512;

/// Fails when `text` nests arrays and objects deeper than `MAX_DEPTH`.
Status check_depth(std::string_view text);

/// The one reading of JSON text: `check_depth`, then nlohmann's parse with
/// `callback` (its parse callback, or none), exceptions turned into
/// `Error::invalid_data` with the reader's own text. Nothing may follow the
/// value but white space. `Json` is `nlohmann::json` or
/// `nlohmann::ordered_json`; the caller includes <nlohmann/json.hpp>.
template <typename Json, typename Callback = std::nullptr_t>
Result<Json> read(std::string_view text, Callback&& callback = nullptr) {
    if (Status deep = check_depth(text); !deep) return std::move(deep).error();
    try {
        return Json::parse(text.begin(), text.end(), std::forward<Callback>(callback));
    } catch (const std::exception& e) {
        return Error::invalid_data(e.what());
    }
}

/// `read`, refusing in addition a leading byte-order mark and an object that gives a key twice.
Result<nlohmann::json> parse_strict(std::string_view text);

/// What a reading into a `Value` does with an object that gives a key twice.
enum class Keys {
    Unique,  ///< the text is refused
    All,     ///< every member is kept, in file order; the caller decides
};

/// The strict reading (`read`, no byte-order mark) into a `Value` whose objects keep their
/// members in file order: integers stay `int64_t` (negative) or `uint64_t`, numbers with a
/// fraction or an exponent become `double`.
Result<Value> parse_value(std::string_view text, Keys keys = Keys::Unique);

}  // namespace qmk::json
