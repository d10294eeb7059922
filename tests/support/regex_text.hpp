// Text to put inside a regular expression so that it matches itself, for
// paths in expected output (a Windows path holds "\").
#pragma once

#include <string>
#include <string_view>

namespace qmk::testing {

inline std::string regex_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace qmk::testing
