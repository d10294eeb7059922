// Output lines checked against their format strings, written the way the
// command descriptions write them: "{}" for a value as it is, "{:.1}" for a
// number with one decimal, "{:>8.1}" right-aligned in eight characters.
//
// Each placeholder takes the next fill: a text (set in the field), a number
// (formatted here with printf, independently of the program's own
// formatter), or `ANY` for a figure that changes from run to run, such as a
// time, which then only has to have the placeholder's form.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/regex_text.hpp"

namespace qmk::testing {

struct AnyFigure {};
inline constexpr AnyFigure ANY{};

class Fill {
  public:
    Fill(AnyFigure) : v_(AnyFigure{}) {}                    // NOLINT: a table cell
    Fill(const char* s) : v_(std::string(s)) {}             // NOLINT
    Fill(std::string s) : v_(std::move(s)) {}               // NOLINT
    Fill(double d) : v_(d) {}                               // NOLINT
    Fill(int i) : v_(static_cast<int64_t>(i)) {}            // NOLINT
    Fill(long i) : v_(static_cast<int64_t>(i)) {}           // NOLINT
    Fill(unsigned long i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
    Fill(unsigned i) : v_(static_cast<int64_t>(i)) {}       // NOLINT
    Fill(long long i) : v_(static_cast<int64_t>(i)) {}      // NOLINT

    const std::variant<AnyFigure, std::string, double, int64_t>& value() const { return v_; }

  private:
    std::variant<AnyFigure, std::string, double, int64_t> v_;
};

/// One expected line: its format and fills.
struct Line {
    std::string format;
    std::vector<Fill> fills;
};

namespace detail {

inline size_t code_points(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

inline std::string padded(std::string text, size_t width) {
    const size_t n = code_points(text);
    return n < width ? std::string(width - n, ' ') + text : text;
}

}  // namespace detail

/// The regular expression of a format with its fills; a wrong format or a
/// wrong number of fills is a test failure.
inline std::string line_pattern(const Line& line) {
    std::string re;
    size_t next = 0;
    const std::string& f = line.format;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '{') {
            re += regex_literal(std::string_view(&f[i], 1));
            continue;
        }
        const size_t close = f.find('}', i);
        const std::string field = f.substr(i + 1, close - i - 1);
        i = close;
        size_t width = 0;
        int decimals = -1;
        if (!field.empty()) {
            // ":" [">" width] ["." decimals]
            size_t p = 1;
            if (p < field.size() && field[p] == '>') {
                ++p;
                while (p < field.size() && std::isdigit(static_cast<unsigned char>(field[p])))
                    width = width * 10 + static_cast<size_t>(field[p++] - '0');
            }
            if (p < field.size() && field[p] == '.') decimals = std::stoi(field.substr(p + 1));
        }
        if (next >= line.fills.size()) {
            ADD_FAILURE() << "too few fills for " << f;
            return re;
        }
        const auto& v = line.fills[next++].value();
        if (std::holds_alternative<AnyFigure>(v)) {
            std::string figure = decimals > 0 ? "-?[0-9]+\\.[0-9]{" + std::to_string(decimals) + "}"
                                 : decimals == 0 ? "-?[0-9]+"
                                                 : ".*";
            re += (width ? " *" : "") + figure;
            continue;
        }
        std::string text;
        if (const auto* s = std::get_if<std::string>(&v)) {
            text = *s;
        } else if (const auto* d = std::get_if<double>(&v)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 6 : decimals, *d);
            text = buf;
        } else {
            text = std::to_string(std::get<int64_t>(v));
        }
        re += regex_literal(detail::padded(text, width));
    }
    if (next != line.fills.size()) ADD_FAILURE() << "too many fills for " << f;
    return re;
}

/// The output split into lines, each without its "\n" (a last part without one is kept).
inline std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

/// Every line of `out` matches its expected line, in order, and there are no more.
inline ::testing::AssertionResult lines_match(const std::string& out,
                                              const std::vector<Line>& expected) {
    if (!out.empty() && out.back() != '\n')
        return ::testing::AssertionFailure() << "the output does not end with a line end:\n" << out;
    const std::vector<std::string> got = lines_of(out);
    for (size_t i = 0; i < expected.size() || i < got.size(); ++i) {
        if (i >= got.size())
            return ::testing::AssertionFailure() << "line " << i + 1 << " missing, want the form "
                                                 << expected[i].format << "\nwhole output:\n"
                                                 << out;
        if (i >= expected.size())
            return ::testing::AssertionFailure()
                   << "unexpected line " << i + 1 << ": " << got[i] << "\nwhole output:\n"
                   << out;
        if (!std::regex_match(got[i], std::regex(line_pattern(expected[i]))))
            return ::testing::AssertionFailure()
                   << "line " << i + 1 << ": " << got[i] << "\n  does not fit "
                   << expected[i].format << "\n  as " << line_pattern(expected[i]);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qmk::testing
