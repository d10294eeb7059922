// Rule texts: any input either reads into rules in normal form or fails with a
// message; it never crashes, hangs or throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/cleanup/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto rules = qmk::rules::parse_rules(text);
    if (!rules) {
        if (rules.error().message.empty()) std::abort();
        return 0;
    }
    for (const qmk::rules::Rule& r : *rules) {
        for (const auto* list : {&r.names, &r.exts, &r.globs, &r.paths, &r.siblings,
                                 &r.siblings_any, &r.children, &r.under}) {
            for (const std::string& entry : *list) {
                if (entry.find('/') != std::string::npos) std::abort();
            }
        }
        // Every path entry compiles or is dropped without harm.
        for (const auto& p : qmk::rules::compile_patterns(r.paths)) (void)p.matches("c:\\x");
    }
    return 0;
}
