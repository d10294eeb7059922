// Name bytes through every WTF-8 conversion: the Linux name mapping must give
// the same bytes back and produce well-formed WTF-8; conversions of arbitrary
// bytes must stay inside their input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/wtf8.hpp"
#include "core/tree/filetypes.hpp"
#include "core/tree/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmk;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string mapped = wtf8::from_native(in);
    if (wtf8::to_native(mapped) != in) __builtin_trap();
    std::u16string wide;
    wtf8::to_wide(mapped, wide);
    std::string again;
    wtf8::push_wide(again, wide);
    if (again != mapped) __builtin_trap();

    // Arbitrary bytes, as a damaged index could hold them.
    std::u16string loose;
    wtf8::to_wide(in, loose);
    const std::string shown = wtf8::to_utf8_lossy(in);
    if (!wtf8::is_valid_utf8(shown)) __builtin_trap();
    if (wtf8::is_valid_utf8(in) != (shown == in)) __builtin_trap();
    (void)wtf8::to_native(in);
    (void)wtf8::utf16_to_utf8_lossy(loose);
    if (!wtf8::is_valid_utf8(text::to_lower(in))) __builtin_trap();

    if (auto key = ExtKey::from_name(in)) {
        const std::string ext = key->text();
        if (ext.empty() || ext.size() > 15) __builtin_trap();
        for (char c : ext) {
            if (c < 0x20 || c == 0x7F || (c >= 'A' && c <= 'Z')) __builtin_trap();
        }
    }
    return 0;
}
