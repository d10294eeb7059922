// exclude.json text, then one test path: the rules parse or give nothing, and
// the compiled matcher answers every name and path (bytes of any kind)
// without a fault. The glob result is checked against a plain backtracking
// matcher.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/walk/exclude.hpp"

namespace {

bool reference(std::u32string_view p, std::u32string_view t) {
    if (p.empty()) return t.empty();
    if (p[0] == U'*') {
        for (size_t i = 0; i <= t.size(); ++i)
            if (reference(p.substr(1), t.substr(i))) return true;
        return false;
    }
    return !t.empty() && (p[0] == U'?' || p[0] == t[0]) && reference(p.substr(1), t.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t cut = in.find('\0');
    std::string_view json = in.substr(0, cut);
    std::string_view path = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);

    qmk::exclude::Rules rules;
    if (qmk::exclude::parse_rules(json, rules)) {
        auto m = qmk::exclude::Matcher::create(rules);
        const size_t slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        (void)m.is_excluded(name, path);
        (void)m.is_excluded(name, std::u16string(path.begin(), path.end()));
    }

    // Small patterns only: the reference matcher is exponential.
    if (path.size() <= 24 && json.size() <= 12) {
        std::u32string p(json.begin(), json.end()), t(path.begin(), path.end());
        if (qmk::exclude::glob_match(p, t) != reference(p, t)) std::abort();
    }
    return 0;
}
