#include "core/cleanup/rule_pattern.hpp"

#include <algorithm>

#include "core/common/wtf8.hpp"
#include "core/tree/text.hpp"
#include "platform/env.hpp"
#include "platform/pathtext.hpp"

namespace qmk::rules {
namespace {

std::string_view strip_trailing_backslashes(std::string_view s) {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}

std::optional<std::string> variable_value(const std::string& name) {
    if (name == "temp") return platform::temp_dir();
    // Windows finds variables without regard to case; here the lower-case
    // name is tried as written and then in upper case.
    std::optional<std::string> v = platform::get_env(name);
    if (!v) {
        std::string upper = name;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (upper != name) v = platform::get_env(upper);
    }
    if (v && !wtf8::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<PathPattern> PathPattern::compile(std::string_view entry) {
    if (!entry.empty() && entry.front() == '%') {
        const size_t close = entry.find('%', 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string name(entry.substr(1, close - 1));
        std::optional<std::string> value = variable_value(name);
        if (!value) return std::nullopt;
        // A POSIX value reads in its Windows form, like every path matched here.
        std::replace(value->begin(), value->end(), '/', '\\');
        value->resize(strip_trailing_backslashes(*value).size());
        *value += entry.substr(close + 1);
        std::string whole = text::to_lower(*value);
        whole.resize(strip_trailing_backslashes(whole).size());
        return PathPattern{Whole{std::move(whole)}};
    }
    return segments(entry);
}

PathPattern PathPattern::segments(std::string_view entry) {
    Segments seg;
    size_t start = 0;
    while (true) {
        const size_t sep = entry.find('\\', start);
        seg.pieces.emplace_back(entry.substr(start, sep - start));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return PathPattern{std::move(seg)};
}

bool PathPattern::matches(std::string_view path) const {
    if (const auto* whole = std::get_if<Whole>(&form)) {
        return strip_trailing_backslashes(path) == whole->path;
    }
    const auto& pieces = std::get<Segments>(form).pieces;
    // Walk the path's pieces from its end, one per pattern piece.
    size_t end = path.size();
    for (size_t k = pieces.size(); k-- > 0;) {
        const size_t sep = end == 0 ? std::string_view::npos : path.rfind('\\', end - 1);
        const size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
        const std::string_view piece = path.substr(begin, end - begin);
        if (pieces[k] != "*" && pieces[k] != piece) return false;
        if (sep == std::string_view::npos) {
            // The path's first piece is used up: the rest of the pattern has no partner.
            return k == 0;
        }
        end = sep;
    }
    return true;
}

std::string_view PathPattern::last_name() const {
    if (const auto* whole = std::get_if<Whole>(&form))
        return pathstyle::last_component(pathstyle::Style::Windows, whole->path);
    const auto& pieces = std::get<Segments>(form).pieces;
    return pieces.empty() ? std::string_view("*") : std::string_view(pieces.back());
}

std::vector<PathPattern> compile_patterns(std::span<const std::string> entries) {
    std::vector<PathPattern> out;
    out.reserve(entries.size());
    for (const std::string& e : entries) {
        if (auto p = PathPattern::compile(e)) out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace qmk::rules
