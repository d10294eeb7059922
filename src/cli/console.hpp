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
// text goes through `out_json` as it was written: its writer leaves no control
// character in a string (C0, DEL and C1 are "\u00XX" there), and escaping it
// again would make it no longer JSON.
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
/// Writes JSON text (json::write, then "\n") to standard output unchanged.
void out_json(std::string_view text);
/// Writes a fixed text of the program's own to standard error unchanged, with
/// no allocation outside a capture (for the last words of a command that ran
/// out of memory).
void err_fixed(std::string_view text);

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
    friend void deliver(bool to_err, std::string_view shown);
    std::string out_;
    std::string err_;
};

}  // namespace qmk::console
