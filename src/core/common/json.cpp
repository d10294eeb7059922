/*
 * Writes `Value` trees as JSON text and reads JSON text into them or into nlohmann values. Writing
 * goes from `write` or `quote` into `put`, which recurses once per nesting level and hands strings
 * to `put_string` and floating values to `format_double`. Reading first passes `check_depth`,
 * which bounds that recursion. It then uses either nlohmann's parse with a callback that tracks
 * keys per open object (`parse_strict`), or nlohmann's SAX parse feeding `ValueBuilder`, which
 * stacks open containers and hangs each finished value on the one on top. Arrays and objects sit
 * behind shared pointers, so copies of a `Value` share the members that `set` and `push` add.
 */
#include "core/common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/common/wtf8.hpp"

namespace qmk::json {

// Only for an object value: `as_object` reaches it through std::get, which throws
// std::bad_variant_access on any other kind. A key already present is appended again, not
// replaced.
Value& Value::set(std::string key, Value v) {
    as_object().emplace_back(std::move(key), std::move(v));
    return *this;
}

Value& Value::push(Value v) {
    as_array().push_back(std::move(v));
    return *this;
}

void sort_keys(Value& v) {
    if (v.is_array()) {
        for (auto& e : v.as_array()) sort_keys(e);
    } else if (v.is_object()) {
        auto& o = v.as_object();
        // A stable sort keeps two members with the same key in their first order.
        std::stable_sort(o.begin(), o.end(),
                         [](const Member& a, const Member& b) { return a.first < b.first; });
        for (auto& m : o) sort_keys(m.second);
    }
}

// Worked values: 1.0 gives "1e+00", so kk 1 and k 0 give "1.0"; 123.45 gives kk 3 and "123.45";
// 0.00001 gives kk -4 and "0.00001"; 0.000001 gives kk -5 and "1e-6"; 1e16 gives kk 17 and "1e16".
// Negative zero comes out as "-0.0".
std::string format_double(double d) {
    if (!std::isfinite(d)) return "null";
    // Shortest round-trip digits, then laid out by the decimal exponent.
    char buf[64];
    // Scientific form without a precision yields the shortest digits that read back to the same
    // double.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = 0;
    // The sign is skipped when it is '+', because from_chars accepts a leading '-' but not a '+'.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point relative to the digits
    const int k = kk - length;
    // Whole numbers up to 16 digits: the digits, zeros up to the point, then ".0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

void put_string(std::string& out, std::string_view raw) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Ill-formed text is read the way names are shown everywhere else: one
    // U+FFFD for each maximal ill-formed part.
    std::string mended;
    std::string_view s = raw;
    if (!wtf8::is_valid_utf8(raw)) {
        mended = wtf8::to_utf8_lossy(raw);
        s = mended;
    }
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A lead byte of 0x80 or more starts a multi-byte character, which is copied whole or
        // escaped; the step is at least one byte, so the loop always advances.
        if (c >= 0x80) {
            const wtf8::Decoded d = wtf8::decode_at(s, i);
            const size_t n = std::max<size_t>(d.len, 1);
            if (d.len != 0 && d.code_point <= 0x9F) {
                // a C1 control: escaped like the C0 ones, so no terminal acts on it
                out += "\\u00";
                out += HEX[d.code_point >> 4];
                out += HEX[d.code_point & 15];
            } else {
                out.append(s.substr(i, n));
            }
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

void put(std::string& out, const Value& v, bool pretty, int depth) {
    const auto& s = v.storage();
    // The cases follow the order of the alternatives in `Value::Storage`: null, bool, signed,
    // unsigned, double, string, array, object.
    switch (s.index()) {
        case 0:
            out += "null";
            break;
        case 1:
            out += std::get<1>(s) ? "true" : "false";
            break;
        case 2:
            out += std::to_string(std::get<2>(s));
            break;
        case 3:
            out += std::to_string(std::get<3>(s));
            break;
        case 4:
            out += format_double(std::get<4>(s));
            break;
        case 5:
            put_string(out, std::get<5>(s));
            break;
        case 6: {
            const Array& a = *std::get<6>(s);
            out += '[';
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out += ',';
                if (pretty) indent(out, depth + 1);
                put(out, a[i], pretty, depth + 1);
            }
            // An empty array or object stays "[]" or "{}" on one line, even when pretty.
            if (pretty && !a.empty()) indent(out, depth);
            out += ']';
            break;
        }
        case 7: {
            const Object& o = *std::get<7>(s);
            out += '{';
            for (size_t i = 0; i < o.size(); ++i) {
                if (i) out += ',';
                if (pretty) indent(out, depth + 1);
                put_string(out, o[i].first);
                out += pretty ? ": " : ":";
                put(out, o[i].second, pretty, depth + 1);
            }
            if (pretty && !o.empty()) indent(out, depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    put_string(out, s);
    return out;
}

std::string write(const Value& v, bool pretty) {
    std::string out;
    put(out, v, pretty, 0);
    return out;
}

// Brackets inside strings are skipped. A backslash skips the byte after it, so an escaped quote
// does not end the string. For example, "[[1]]" peaks at depth 2, and the 513th unclosed opener
// fails.
Status check_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) {
                return Error::invalid_data("JSON text nested deeper than " +
                                           std::to_string(MAX_DEPTH) + " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

namespace {

bool has_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// Builds a `Value` from nlohmann's SAX events, every member of an object kept in
// file order (a key given twice included) unless `keys` refuses them.
class ValueBuilder {
  public:
    explicit ValueBuilder(Keys keys) : keys_(keys) {}

    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(int64_t i) { return add(Value(static_cast<long long>(i))); }
    bool number_unsigned(uint64_t u) { return add(Value(static_cast<unsigned long long>(u))); }
    bool number_float(double d, const std::string&) { return add(Value(d)); }
    bool string(std::string& s) { return add(Value(std::move(s))); }
    // Returning false stops the SAX parse, and `result` then reports the text as invalid.
    bool binary(nlohmann::json::binary_t&) { return false; }  // never in JSON text
    bool start_object(size_t) {
        open_.push_back({Value::object(), {}, {}});
        return true;
    }
    bool key(std::string& k) {
        Open& o = open_.back();
        // With Keys::Unique the set of the innermost open object refuses a repeated key, and
        // returning false ends the parse there.
        if (keys_ == Keys::Unique && !o.keys.insert(k).second) {
            error_ = "JSON object holds a duplicate key";
            return false;
        }
        o.key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) {
        open_.push_back({Value::array(), {}, {}});
        return true;
    }
    bool end_array() { return close(); }
    // nlohmann reports a syntax error here; keeping its message and returning false lets `result`
    // return it.
    template <typename Exception>
    bool parse_error(size_t, const std::string&, const Exception& e) {
        error_ = e.what();
        return false;
    }

    Result<Value> result() {
        // `done_` is set only once a top-level value is complete, so an input that stopped early
        // without a message still fails.
        if (!error_.empty() || !done_) {
            return Error::invalid_data(error_.empty() ? "invalid JSON" : error_);
        }
        return std::move(root_);
    }

  private:
    struct Open {
        Value value;
        std::set<std::string> keys;  // only with Keys::Unique
        std::string key;             // of the member being read
    };

    bool add(Value v) {
        // With no open container the value is the whole document; otherwise it goes under the
        // pending key of an object or at the end of an array.
        if (open_.empty()) {
            root_ = std::move(v);
            done_ = true;
        } else if (Open& o = open_.back(); o.value.is_object()) {
            o.value.set(std::move(o.key), std::move(v));
        } else {
            o.value.push(std::move(v));
        }
        return true;
    }
    // A finished container is popped and then handed to its parent, or becomes the root, through
    // `add`.
    bool close() {
        Value v = std::move(open_.back().value);
        open_.pop_back();
        return add(std::move(v));
    }

    Keys keys_;
    std::vector<Open> open_;
    Value root_;
    bool done_ = false;
    std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) {
    if (has_bom(text)) return Error::invalid_data("JSON text begins with a byte-order mark");
    // One set of keys per object being read.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    auto r = read<nlohmann::json>(
        text, [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
            using E = nlohmann::json::parse_event_t;
            if (ev == E::object_start) {
                keys.emplace_back();
            } else if (ev == E::object_end) {
                if (!keys.empty()) keys.pop_back();
            } else if (ev == E::key && !keys.empty()) {
                // A duplicate is recorded but the parse goes on; the error is returned only after
                // the text parsed as a whole.
                if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
            }
            return true;
        });
    if (r && duplicate) return Error::invalid_data("JSON object holds a duplicate key");
    return r;
}

Result<Value> parse_value(std::string_view text, Keys keys) {
    if (has_bom(text)) return Error::invalid_data("JSON text begins with a byte-order mark");
    // The depth check comes before building, since writing and copying the built `Value` recurse
    // once per level.
    if (Status deep = check_depth(text); !deep) return std::move(deep).error();
    ValueBuilder builder(keys);
    try {
        // Any exception out of the parse, memory exhaustion included, becomes an invalid-data
        // error below.
        nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        return Error::invalid_data(e.what());
    }
    return builder.result();
}

}  // namespace qmk::json
