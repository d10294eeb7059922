// The entities of markup text, shared by the HTML report and the workbook's XML: "&", "<", ">"
// and the double quote become "&amp;", "&lt;", "&gt;" and "&quot;". The apostrophe stays as it
// is: every attribute either writer produces is quoted with the double quote. What else a writer
// drops or replaces (XML cannot carry most control characters) is its own affair.
#pragma once

#include <string>

namespace qmk::markup {

/// Appends the entity of `c` when it is one of the four characters, and tells whether it was.
bool append_entity(std::string& out, char c);

}  // namespace qmk::markup
