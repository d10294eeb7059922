// The only way the command line writes text.
//
// Every line is built whole, its "\n" included, and handed over in one call,
// so one call's bytes never mix with another's even when worker threads print.
// Output is UTF-8 on every stream; failures to write are ignored and never
// change a command's exit code (a reader that closed the pipe early, such as
// `head`, ends nothing but the output).
#pragma once

#include <string>
#include <string_view>

namespace qmk::console {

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
