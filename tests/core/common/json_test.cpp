#include "core/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qmk::json {
namespace {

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

TEST(JsonWriter, SortKeysOrdersNestedObjects) {
    Value inner = Value::object();
    inner.set("y", 1).set("b", 2);
    Value v = Value::object();
    v.set("k", inner).set("c", uint64_t{18446744073709551615ull});
    sort_keys(v);
    EXPECT_EQ(write(v, false), R"({"c":18446744073709551615,"k":{"b":2,"y":1}})");
}

TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacter) {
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

}  // namespace
}  // namespace qmk::json
