/*
 * Maps the four markup-special characters to their entities and leaves every other character for
 * the caller to append, as html_escape does.
 */
#include "core/reports/markup.hpp"

namespace qmk::markup {

bool append_entity(std::string& out, char c) {
    switch (c) {
        case '&':
            out += "&amp;";
            return true;
        case '<':
            out += "&lt;";
            return true;
        case '>':
            out += "&gt;";
            return true;
        case '"':
            out += "&quot;";
            return true;
        default:
            return false;
    }
}

}  // namespace qmk::markup
