/*
 * Builds the byte path handed to the OS for a node by walking its ancestor chain from the root and
 * joining each stored name, turned back from WTF-8 to native bytes, with the style's separator.
 */
#include "core/tree/pathstyle.hpp"

#include <vector>

#include "core/common/wtf8.hpp"
#include "core/tree/tree.hpp"

namespace qmk::pathstyle {

std::string native_path(const tree::Tree& t, uint32_t id, std::string_view native_root) {
    const std::vector<uint32_t> ids = t.chain(id);
    const bool mapped = !native_root.empty();
    // A mapped root is a local path, so it is always joined with "/" whatever the tree's own
    // style.
    const Style s = mapped ? Style::Posix : t.style();
    const char sep = separator(s);
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i == 0) {
            if (mapped) {
                out.assign(native_root);
            } else {
                wtf8::push_to_native(out, t.name_bytes(ids[i]));
            }
            continue;
        }
        // No separator is added when the text already ends in one, so a root such as "/" is not
        // doubled.
        if (!out.empty() && out.back() != sep) out.push_back(sep);
        wtf8::push_to_native(out, t.name_bytes(ids[i]));
    }
    return out;
}

}  // namespace qmk::pathstyle
