/*
 * Reads, compiles and applies folder exclusion rules. `load` reads "exclude.json" of the data
 * folder (at most 16 MiB) and `parse_rules` accepts an object with "names", "paths" and "globs"
 * keys or an array of up to three string arrays in that order. `Matcher::create` lower-cases names
 * and normalises paths and patterns; `is_excluded` strips the NT prefix, makes the text UTF-8 and
 * lets `match_text` try names, then exact paths, then patterns.
 */
#include "core/walk/exclude.hpp"

#include <nlohmann/json.hpp>

#include "core/common/datadir.hpp"
#include "core/common/json.hpp"
#include "core/common/wtf8.hpp"
#include "core/tree/text.hpp"
#include "platform/fs.hpp"

namespace qmk::exclude {
namespace {

// A rules file is a few names; anything this large is not one.
constexpr uint64_t MAX_RULES_FILE = 16u << 20;

// UTF-8 (already made well-formed) into code points.
std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count bounds the count of code points.
    out.reserve(s.size());
    wtf8::for_each_code_point(s, [&out](uint32_t cp) { out.push_back(cp); });
    return out;
}

// May append some strings before failing; `parse_rules` then drops the whole result.
bool read_string_array(const nlohmann::json& j, std::vector<std::string>& out) {
    if (!j.is_array()) return false;
    for (const auto& v : j) {
        if (!v.is_string()) return false;
        out.push_back(v.get<std::string>());
    }
    return true;
}

}  // namespace

bool parse_rules(std::string_view text, Rules& out) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return false;
    const nlohmann::json& j = *parsed;
    Rules r;
    // Lookups and `get` may throw on unexpected JSON; any exception becomes a refusal.
    try {
        if (j.is_object()) {
            // A missing key leaves its list empty; a key present but not an array of strings
            // refuses the whole file. Other keys are ignored.
            for (auto [key, field] : {std::pair{"names", &r.names}, std::pair{"paths", &r.paths},
                                      std::pair{"globs", &r.globs}}) {
                auto it = j.find(key);
                if (it != j.end() && !read_string_array(*it, *field)) return false;
            }
        } else if (j.is_array()) {
            // Positional form: [names, paths, globs]; fewer than three arrays leave the rest
            // empty.
            if (j.size() > 3) return false;
            std::vector<std::string>* fields[3] = {&r.names, &r.paths, &r.globs};
            for (std::size_t i = 0; i < j.size(); ++i)
                if (!read_string_array(j[i], *fields[i])) return false;
        } else {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    // `out` changes only on success.
    out = std::move(r);
    return true;
}

Rules load() {
    auto bytes = platform::read_file(data_file("exclude.json"), MAX_RULES_FILE);
    Rules r;
    if (!bytes || !parse_rules(*bytes, r)) return {};
    return r;
}

// "  /Data/Tmp/ " gives "\data\tmp"; the trailing cut stops at three bytes, so "C:\" keeps its
// separator.
std::string normalize(std::string_view text) {
    std::string s(text::trim_white_space(text));
    for (char& c : s)
        if (c == '/') c = '\\';
    s = text::to_lower(s);
    while (s.size() > 3 && s.back() == '\\') s.pop_back();
    return s;
}

Matcher Matcher::create(const Rules& rules) {
    Matcher m;
    for (const auto& n : rules.names) {
        std::string v = text::to_lower(text::trim_white_space(n));
        if (!v.empty()) m.names_.insert(std::move(v));
    }
    for (const auto& p : rules.paths) {
        std::string v = normalize(p);
        if (!v.empty()) m.paths_.insert(std::move(v));
    }
    for (const auto& g : rules.globs) {
        // Patterns are read as code points so that "?" stands for one character, not one byte.
        std::u32string v = to_code_points(normalize(g));
        if (!v.empty()) m.globs_.push_back(std::move(v));
    }
    return m;
}

bool Matcher::match_text(std::string_view name, std::string_view path_utf8) const {
    // Names are checked first; the path is normalised only when path or pattern rules exist.
    if (!names_.empty() && names_.count(text::to_lower(name))) return true;
    if (paths_.empty() && globs_.empty()) return false;
    std::string compared = normalize(path_utf8);
    if (!paths_.empty() && paths_.count(compared)) return true;
    if (globs_.empty()) return false;
    const std::u32string t = to_code_points(compared);
    for (const auto& g : globs_)
        if (glob_match(g, t)) return true;
    return false;
}

bool Matcher::is_excluded(std::string_view name, std::string_view path) const {
    if (path.substr(0, 4) == "\\??\\") path.remove_prefix(4);
    // Names and paths may hold bytes that are not UTF-8 (Linux names).
    if (wtf8::is_valid_utf8(name) && wtf8::is_valid_utf8(path)) return match_text(name, path);
    // Lossy conversion only when either text is ill-formed.
    return match_text(wtf8::to_utf8_lossy(name), wtf8::to_utf8_lossy(path));
}

bool Matcher::is_excluded(std::string_view name, std::u16string_view nt_path) const {
    if (nt_path.substr(0, 4) == u"\\??\\") nt_path.remove_prefix(4);
    return match_text(wtf8::to_utf8_lossy(name), wtf8::utf16_to_utf8_lossy(nt_path));
}

bool glob_match(std::u32string_view p, std::u32string_view t) {
    // `star` holds the last "*" seen and `mark` the text position it began at; on a mismatch the
    // star takes one more character and matching resumes after it. Pattern "a*c" on "abbc": the
    // star takes "b", then "bb", and "c" matches at the end.
    std::size_t ti = 0, pi = 0, mark = 0;
    std::size_t star = std::u32string_view::npos;
    while (ti < t.size()) {
        // The star first: a "*" in the pattern is a wildcard even where the text holds one.
        if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
            ++ti;
            ++pi;
        } else if (star == std::u32string_view::npos) {
            return false;
        } else {
            ti = ++mark;
            pi = star + 1;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

}  // namespace qmk::exclude
