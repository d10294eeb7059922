// The only way the command line writes text.
//
// Every line is built whole, its "\n" included, and handed over in one call,
// so one call's bytes never mix with another's even when worker threads print.
// Output is UTF-8 on every stream; failures to write are ignored and never
// change a command's exit code (a reader that closed the pipe early, such as
// `head`, ends nothing but the output).
//
// Nothing reaches the terminal as a control character but the lines' own
// layout: `out` and `err` show every other C0 control, DEL and C1 control
// escaped (a name holding ESC sequences could otherwise clear the screen, set
// the window title or write the clipboard). Names and paths go into a line
// through `escape_controls(name, false)` (cli::display_text), which escapes
// line ends and tabs too, so a name can never forge a line or a field. JSON
// text passes unchanged: its writer leaves no raw C0 control in a string, and
// a C1 control comes out as the JSON escape of the same character.
#pragma once

#include <string>
#include <string_view>

namespace qmk::console {

/// `text` with its control characters escaped: "\n", "\r" and "\t" for line
/// feed, carriage return and tab, "\x1b" for the other C0 controls and DEL,
/// "\u009b" for the C1 controls (U+0080 to U+009F) and "\xff" for each byte
/// that is not part of well-formed UTF-8. With `keep_layout` line feeds and
/// tabs stay as they are (the layout of lines handed to `out`).
std::string escape_controls(std::string_view text, bool keep_layout);

/// Writes the text to standard output.
void out(std::string_view text);
/// Writes the text to standard error.
void err(std::string_view text);

/// While alive, collects what `out` and `err` are given instead of writing it
/// (for tests of command handlers run inside the test process). Not nestable.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string out() const;
    std::string err() const;

  private:
    friend void out(std::string_view);
    friend void err(std::string_view);
    std::string out_;
    std::string err_;
};

}  // namespace qmk::console
