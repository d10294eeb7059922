#include "cli/console.hpp"

#include <mutex>

#include "platform/console.hpp"

namespace qmk::console {
namespace {

// One lock for both streams: a call's bytes leave in one piece and a capture
// sees out and err in the order they were written.
std::mutex& lock() {
    static std::mutex m;
    return m;
}
Capture* active_capture = nullptr;

}  // namespace

void out(std::string_view text) {
    std::lock_guard<std::mutex> g(lock());
    if (active_capture) {
        active_capture->out_.append(text);
        return;
    }
    platform::write_stream(platform::Stream::Out, text);
}

void err(std::string_view text) {
    std::lock_guard<std::mutex> g(lock());
    if (active_capture) {
        active_capture->err_.append(text);
        return;
    }
    platform::write_stream(platform::Stream::Err, text);
}

Capture::Capture() {
    std::lock_guard<std::mutex> g(lock());
    active_capture = this;
}

Capture::~Capture() {
    std::lock_guard<std::mutex> g(lock());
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
