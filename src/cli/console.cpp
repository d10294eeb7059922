/*
 * Escapes control characters and invalid UTF-8 out of text, then routes each write to standard
 * output or error, or into the one live Capture, under a single process-wide lock. out and err
 * escape but keep line feeds and tabs; out_json and err_fixed pass their text through unchanged.
 */
#include "cli/console.hpp"

#include <mutex>

#include "core/common/wtf8.hpp"
#include "platform/console.hpp"

namespace qmk::console {
namespace {

// One lock for both streams: a call's bytes leave in one piece and a capture
// sees out and err in the order they were written.
std::mutex& lock() {
    static std::mutex m;
    return m;
}
// The Capture now collecting, or null; read and written only under lock().
Capture* active_capture = nullptr;

// Appends the prefix and the low byte of value as two lowercase hex digits: 0x1b gives "1b".
void append_hex(std::string& out, std::string_view prefix, unsigned value) {
    constexpr char DIGITS[] = "0123456789abcdef";
    out.append(prefix);
    out.push_back(DIGITS[(value >> 4) & 0xF]);
    out.push_back(DIGITS[value & 0xF]);
}

bool needs_escape(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Any byte from 0x7F up counts, so every non-ASCII text takes the slow path even when
        // nothing in it ends up escaped.
        if (b < 0x20 || b >= 0x7F) return true;
    }
    return false;
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_layout) {
    if (!needs_escape(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b < 0x80) {  // a C0 control or DEL
            if (keep_layout && (b == '\n' || b == '\t')) {
                out.push_back(static_cast<char>(b));
            } else if (b == '\n') {
                out.append("\\n");
            } else if (b == '\r') {
                out.append("\\r");
            } else if (b == '\t') {
                out.append("\\t");
            } else {
                append_hex(out, "\\x", b);
            }
            ++i;
            continue;
        }
        // A byte from 0x80 up must start a well-formed sequence; one that starts none (len 0) is
        // shown alone as "\xNN", and decoding resumes at the next byte.
        const wtf8::Decoded d = wtf8::decode_at(text, i);
        if (d.len == 0) {
            append_hex(out, "\\x", b);
            ++i;
        } else if (d.code_point <= 0x9F) {
            append_hex(out, "\\u00", d.code_point);
            i += d.len;
        } else {
            out.append(text.substr(i, d.len));
            i += d.len;
        }
    }
    return out;
}

void deliver(bool to_err, std::string_view shown) {
    std::lock_guard<std::mutex> g(lock());
    if (active_capture) {
        (to_err ? active_capture->err_ : active_capture->out_).append(shown);
        return;
    }
    platform::write_stream(to_err ? platform::Stream::Err : platform::Stream::Out, shown);
}

void out(std::string_view text) { deliver(false, escape_controls(text, true)); }

void err(std::string_view text) { deliver(true, escape_controls(text, true)); }

void out_json(std::string_view text) { deliver(false, text); }

void err_fixed(std::string_view text) { deliver(true, text); }

Capture::Capture() {
    std::lock_guard<std::mutex> g(lock());
    active_capture = this;
}

Capture::~Capture() {
    std::lock_guard<std::mutex> g(lock());
    // Clears the pointer only while it still points here, so a Capture made later stays attached.
    if (active_capture == this) active_capture = nullptr;
}

std::string Capture::out() const {
    std::lock_guard<std::mutex> g(lock());
    return out_;
}

std::string Capture::err() const {
    std::lock_guard<std::mutex> g(lock());
    return err_;
}

}  // namespace qmk::console
