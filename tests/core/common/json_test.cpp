/*
 * Tests the JSON layer: how numbers are written, how strings are escaped and ill-formed UTF-8
 * replaced, compact and indented output, key sorting and strict reading. `quote` and `write`
 * produce text, and `parse_strict`, `read`, `parse_value` and `check_depth` take it back, so
 * several tests round-trip through both sides. Strict reading refuses duplicate keys at any level,
 * a byte-order mark and truncated text, and reports each as InvalidData. Nesting is capped at
 * MAX_DEPTH, counted only outside strings. The last test sends text nested 100,000 deep through
 * each module that reads JSON from outside and expects each one to refuse it rather than overflow
 * the stack.
 */
#include "core/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/similar/similar.hpp"
#include "core/advice/ai.hpp"
#include "core/advice/explain.hpp"
#include "core/common/wtf8.hpp"
#include "core/duplicates/simcache.hpp"
#include "core/fileops/history.hpp"
#include "core/fileops/tags.hpp"
#include "core/tree/index.hpp"
#include "core/walk/exclude.hpp"

namespace qmk::json {
namespace {

// Whole numbers keep a ".0" suffix. Sixteen integer digits stay plain, but 1e16 switches to an
// exponent. 0.00001 stays plain, but 1e-6 switches. Exponents carry no "+" and no padding, and
// infinity or NaN becomes null.
TEST(JsonNumbers, ShortestRoundTripWithWholeNumberSuffix) {
    struct Case {
        double d;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {12.5, "12.5"},
        {-3.25, "-3.25"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {100.0, "100.0"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_double(c.d), c.text);
    }
}

TEST(JsonWriter, EscapesAndKeepsFieldOrder) {
    Value v = Value::object();
    v.set("z", "C:\\Users\\a\"b\n\x01");
    v.set("a", Value(Array{1, 2.5, true, nullptr}));
    v.set("e", Value::array());
    v.set("o", Value::object());
    EXPECT_EQ(write(v, false),
              R"({"z":"C:\\Users\\a\"b\n\u0001","a":[1,2.5,true,null],"e":[],"o":{}})");
    EXPECT_EQ(write(v, true),
              "{\n  \"z\": \"C:\\\\Users\\\\a\\\"b\\n\\u0001\",\n  \"a\": [\n    1,\n    2.5,\n"
              "    true,\n    null\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
}

// Every control character leaves the writer escaped, so the text holds no byte a terminal acts
// on: C0, DEL and C1 (written as characters); the first characters past them stay UTF-8.
TEST(JsonWriter, EveryControlCharacterIsEscaped) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"\x1f\x7f~", R"("\u001f\u007f~")"},
        {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", R"("\u0080\u0085\u009b\u009f")"},
        {"\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},
        // a lone C1 byte is ill-formed, not a control: the replacement character
        {"\x9B", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(quote(c.in), c.out);
        // Reading the quoted text back gives the lossy UTF-8 form of the input, so escaping loses
        // nothing that was well formed.
        auto back = parse_strict(R"({"k":)" + quote(c.in) + "}");
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ((*back)["k"], wtf8::to_utf8_lossy(c.in));
    }
}

TEST(JsonWriter, SortKeysOrdersNestedObjects) {
    Value inner = Value::object();
    // `set` returns the object, so calls can be chained. `sort_keys` also reaches the nested
    // object.
    inner.set("y", 1).set("b", 2);
    Value v = Value::object();
    v.set("k", inner).set("c", uint64_t{18446744073709551615ull});
    sort_keys(v);
    // The largest uint64_t is written exactly, not rounded through a double.
    EXPECT_EQ(write(v, false), R"({"c":18446744073709551615,"k":{"b":2,"y":1}})");
}

TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacter) {
    // The single bad byte becomes one replacement, and the three-byte run after "b" becomes three,
    // one for each byte.
    EXPECT_EQ(quote("a\xFF"
                    "b\xED\xA0\x80"),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_EQ(quote("日本"), "\"日本\"");
    // A sequence cut short is one ill-formed part: one replacement character, as on display.
    EXPECT_EQ(quote("x\xE2\x82"), "\"x\xEF\xBF\xBD\"");
}

TEST(JsonReader, StrictParsing) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The same key in sibling or nested objects is allowed. Duplicates are refused both at the top
    // and inside a nested object.
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2}})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"b":1,"b":2}})", false},
        {"\xEF\xBB\xBF{\"a\":1}", false},
        {R"({"a":)", false},
        {R"([{"a":1},{"a":2}])", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_strict(c.text);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
        }
    }
}

// Depth n is n opening brackets then n closing ones, e.g. nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, DepthIsCountedOutsideStrings) {
    struct Case {
        std::string what;
        std::string text;
        bool ok;
    };
    const std::string objects = [] {
        std::string t;
        for (int i = 0; i < MAX_DEPTH; ++i) t += "{\"k\":";
        return t + "1" + std::string(MAX_DEPTH, '}');
    }();
    // Inside the string are 1000 '[' characters, an escaped quote and "[{". Outside it the depth
    // is only 1, which holds only if the escaped quote does not end the string.
    const std::string brackets_in_string = "[\"" + std::string(1000, '[') + "\\\"[{\"]";
    const Case cases[] = {
        {"as deep as allowed", nested(MAX_DEPTH), true},
        {"objects as deep as allowed", objects, true},
        {"one level more", nested(MAX_DEPTH + 1), false},
        {"one level more, mixed", "{\"a\":" + nested(MAX_DEPTH) + "}", false},
        {"brackets in a string, an escaped quote among them", brackets_in_string, true},
        {"siblings do not add up", "[" + nested(MAX_DEPTH - 1) + "," + nested(MAX_DEPTH - 1) + "]",
         true},
        {"never closed", std::string(MAX_DEPTH + 1, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_depth(c.text).has_value(), c.ok);
        auto r = read<nlohmann::json>(c.text);
        EXPECT_EQ(r.has_value(), c.ok);
        // The depth check, the typed reader and the value reader must agree on every case.
        EXPECT_EQ(parse_value(c.text, Keys::All).has_value(), r.has_value());
        if (!c.ok) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
        }
    }
}

TEST(JsonReader, ValuesKeepEveryMemberWhenAsked) {
    // With Keys::All, a repeated key is kept as a separate member, in the order read, and is
    // written back unchanged.
    auto all = parse_value(R"({"a":1,"b":{"c":2,"c":[3]},"a":-4.5})", Keys::All);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(write(*all, false), R"({"a":1,"b":{"c":2,"c":[3]},"a":-4.5})");
    EXPECT_FALSE(parse_value(R"({"a":1,"b":{"c":2,"c":[3]}})", Keys::Unique));
    // Refused: a leading byte-order mark, trailing text, a missing value and an invalid byte
    // inside a string.
    for (const char* bad : {"\xEF\xBB\xBF{}", "{} x", "{\"a\":}", "\"\xFF\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_value(bad, Keys::All));
    }
}

// Every reader of JSON from outside refuses a document nested 100,000 deep the way it refuses
// text that is not JSON, without running out of stack.
TEST(JsonReader, EveryReaderRefusesTextNestedTooDeep) {
    // 100,000 levels make 200,000 characters, deep enough to exhaust the stack if a reader
    // recursed without a limit.
    const std::string deep = nested(100000);
    struct Case {
        std::string reader;
        std::function<bool()> refused;
    };
    const std::vector<std::string> asked = {"C:\\x"};
    const std::vector<Case> cases = {
        {"ai::parse_answers",
         [&] {
             auto r = ai::parse_answers(
                 R"({"answers":[{"path":"C:\\x","title":"t","purpose":"p","delete":"d",)"
                 R"("after":"a","risk":"keep","x":)" +
                     deep + "}]}",
                 asked, ai::Provider::ClaudeCode);
             // A refusal is an error whose message starts with the fixed prefix this reader uses
             // for text that is not JSON.
             return !r && r.error().message.starts_with("AI 的回答不是有效的 JSON：");
         }},
        {"ai::parse_followup",
         [&] {
             // This reader does not fail. It refuses by returning its NO_ANSWER value.
             return ai::parse_followup(R"({"answer":"fine","x":)" + deep + "}") == ai::NO_ANSWER;
         }},
        {"explain::read_json (card file)",
         [&] { return !explain::read_json(R"({"x":)" + deep + "}", "card"); }},
        {"history::History::parse",
         [&] { return !history::History::parse(R"({"entries":[],"x":)" + deep + "}"); }},
        {"tags::Tags::parse",
         [&] { return !tags::Tags::parse(R"({"list":[],"x":)" + deep + "}"); }},
        {"simcache::members",
         [&] { return !simcache::members(R"({"v":1,"x":)" + deep + "}", {"v"}); }},
        {"exclude::parse_rules",
         [&] {
             exclude::Rules rules;
             return !exclude::parse_rules(R"({"names":[],"x":)" + deep + "}", rules);
         }},
        {"index::parse_header_json", [&] { return !index::parse_header_json(deep); }},
        {"similar::event_of",
         [&] {
             // `event_of` always returns an event. Text it refuses shows as an event whose type is
             // null.
             const Value e = similar::event_of(R"({"type":"t","x":)" + deep + "}", "stdout", 0);
             return write(e, false).find(R"("type":null)") != std::string::npos;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        EXPECT_TRUE(c.refused());
    }
}

}  // namespace
}  // namespace qmk::json
