/*
 * Converts names between raw bytes, WTF-8, UTF-16 and lossy UTF-8, and checks and decodes UTF-8.
 * scan_one is the shared strict decoder: is_valid_utf8, is_valid_wtf8 and decode_at step with it.
 * copy_well_formed uses it to copy the well-formed parts of a byte string and hands each
 * ill-formed subpart to a callback. push_native maps those subparts to lone surrogates, and
 * push_utf8_lossy replaces them with U+FFFD. push_to_native undoes push_native by turning each
 * stored U+DC80..U+DCFF back into its byte.
 */
#include "core/common/wtf8.hpp"

#include <cstring>

#include "platform/utf16.hpp"

namespace qmk::wtf8 {
namespace {

// One step of strict UTF-8 decoding at p[0..n). Returns the length of the
// well-formed sequence there (1 to 4), or 0 when it is ill-formed; then `bad`
// is the length of the maximal subpart (at least 1) to replace or map.
// `ed_hi` is the largest second byte after 0xED: 0x9F for UTF-8, 0xBF for
// WTF-8, which also holds the surrogates.
inline size_t scan_one(const unsigned char* p, size_t n, size_t& bad, unsigned char ed_hi = 0x9F) {
    // Lead bytes 0x80..0xC1 and 0xF5..0xFF fall to the final else: continuation bytes, overlong
    // two-byte leads and leads that would pass U+10FFFF.
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 == 0xE0) {
        // 0xE0 needs a second byte of at least 0xA0, since 0xE0 0x80..0x9F would encode a value
        // below U+0800.
        len = 3;
        lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        len = 3;
    } else if (b0 == 0xED) {
        len = 3;
        hi = ed_hi;
    } else if (b0 == 0xF0) {
        len = 4;
        lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        len = 4;
    } else if (b0 == 0xF4) {
        len = 4;
        hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    size_t i = 1;
    // Only the second byte has a lead-specific range. A failure there makes the maximal subpart
    // just the lead byte, so bad is 1.
    if (i >= n || p[i] < lo || p[i] > hi) {
        bad = 1;
        return 0;
    }
    for (i = 2; i < len; ++i) {
        // A later byte that is missing or not a continuation ends the subpart before it. For E2 82
        // 41, bad is 2 and 0x41 is scanned anew.
        if (i >= n || p[i] < 0x80 || p[i] > 0xBF) {
            bad = i;
            return 0;
        }
    }
    return len;
}

inline const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Copies the well-formed UTF-8 of `bytes` to `out` and hands each maximal
// ill-formed subpart (its first byte and length) to `on_bad`.
template <typename OnBad>
void copy_well_formed(std::string& out, std::string_view bytes, OnBad&& on_bad) {
    const unsigned char* p = bytes_of(bytes);
    const size_t n = bytes.size();
    size_t i = 0, bad = 0;
    while (i < n) {
        // Runs of ASCII are the common case: found eight bytes at a time, copied whole.
        size_t run = i;
        // memcpy reads the word without an unaligned load. Any byte with its top bit set stops the
        // eight-byte steps, and the byte loop below finds exactly where.
        for (uint64_t word = 0; n - run >= 8; run += 8) {
            std::memcpy(&word, p + run, 8);
            if (word & 0x8080808080808080ull) break;
        }
        while (run < n && p[run] < 0x80) ++run;
        out.append(bytes.data() + i, run - i);
        i = run;
        if (i >= n) break;
        const size_t len = scan_one(p + i, n - i, bad);
        if (len != 0) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            on_bad(p + i, bad);
            i += bad;
        }
    }
}

template <typename Unit>
void push_wide_impl(std::string& out, const Unit* u, size_t n) {
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint16_t>(u[i]);
        // A high surrogate combines only with a directly following low one, and any other
        // surrogate goes out alone as three WTF-8 bytes. For example, D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            const uint32_t c2 = static_cast<uint16_t>(u[i + 1]);
            if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
                ++i;
            }
        }
        push_code_point(out, c);
    }
}

template <typename Out>
void to_wide_impl(std::string_view bytes, Out& out) {
    using Unit = typename Out::value_type;
    const unsigned char* p = bytes_of(bytes);
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b0 = p[i];
        // need comes from the lead byte alone, and the bytes after it are taken as continuations
        // without being checked.
        const size_t need = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        // A sequence cut short by the end yields one U+FFFD and ends the conversion, so nothing
        // past the input is read.
        if (n - i < need) {
            out.push_back(static_cast<Unit>(0xFFFD));
            return;
        }
        switch (need) {
            case 1:
                out.push_back(static_cast<Unit>(b0));
                break;
            case 2:
                out.push_back(static_cast<Unit>(((b0 & 0x1F) << 6) | (p[i + 1] & 0x3F)));
                break;
            case 3:
                out.push_back(static_cast<Unit>(((b0 & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) |
                                                (p[i + 2] & 0x3F)));
                break;
            default: {
                const uint32_t c = (static_cast<uint32_t>(b0 & 0x07) << 18) |
                                   (static_cast<uint32_t>(p[i + 1] & 0x3F) << 12) |
                                   (static_cast<uint32_t>(p[i + 2] & 0x3F) << 6) |
                                   (p[i + 3] & 0x3F);
                // A value at or above U+10000 is split into a surrogate pair: U+1F600 gives 0xD800
                // | 0x3D = D83D and 0xDC00 | 0x200 = DE00.
                if (c >= 0x10000) {
                    out.push_back(static_cast<Unit>(0xD800 | ((c - 0x10000) >> 10)));
                    out.push_back(static_cast<Unit>(0xDC00 | (c & 0x3FF)));
                } else {
                    out.push_back(static_cast<Unit>(c));
                }
            }
        }
        i += need;
    }
}

}  // namespace

void push_code_point(std::string& out, uint32_t cp) { platform::push_code_point(out, cp); }

void push_wide(std::string& out, std::u16string_view units) {
    push_wide_impl(out, units.data(), units.size());
}

void push_wide(std::string& out, std::span<const uint16_t> units) {
    push_wide_impl(out, units.data(), units.size());
}

void to_wide(std::string_view bytes, std::u16string& out) { to_wide_impl(bytes, out); }

void to_wide(std::string_view bytes, std::vector<uint16_t>& out) { to_wide_impl(bytes, out); }

bool is_valid_utf8(std::string_view bytes) {
    const unsigned char* p = bytes_of(bytes);
    const size_t n = bytes.size();
    size_t i = 0, bad = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t len = scan_one(p + i, n - i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool is_valid_wtf8(std::string_view bytes, bool allow_cut) {
    const unsigned char* p = bytes_of(bytes);
    const size_t n = bytes.size();
    size_t i = 0, bad = 0;
    bool after_high = false;
    while (i < n) {
        if (p[i] < 0x80) {
            after_high = false;
            ++i;
            continue;
        }
        const size_t len = scan_one(p + i, n - i, bad, 0xBF);
        if (len == 0) {
            // Cut short by the end: the lead byte is a real one and every byte up to the end
            // fits the sequence.
            return allow_cut && p[i] >= 0xC2 && p[i] <= 0xF4 && bad == n - i;
        }
        // A high surrogate followed by a low one is a pair, which has its own four-byte form.
        const bool surrogate = p[i] == 0xED && p[i + 1] >= 0xA0;
        // 0xED 0xA0..0xAF is a high surrogate (U+D800..U+DBFF) and 0xED 0xB0..0xBF a low one.
        // after_high carries over only to the next sequence, and ASCII clears it.
        const bool high = surrogate && p[i + 1] < 0xB0;
        if (surrogate && !high && after_high) return false;
        after_high = high;
        i += len;
    }
    return true;
}

Decoded decode_at(std::string_view bytes, size_t pos) {
    if (pos >= bytes.size()) return {};
    const unsigned char* p = bytes_of(bytes) + pos;
    size_t bad = 0;
    const size_t len = scan_one(p, bytes.size() - pos, bad);
    switch (len) {
        case 1:
            return {p[0], 1};
        case 2:
            return {(p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu), 2};
        case 3:
            return {(p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu), 3};
        case 4:
            return {
                (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu),
                4};
        default:
            return {};
    }
}

size_t code_point_count(std::string_view text) {
    size_t n = 0;
    for_each_code_point(text, [&n](uint32_t) { ++n; });
    return n;
}

void push_native(std::string& out, std::string_view bytes) {
    copy_well_formed(out, bytes, [&out](const unsigned char* bad, size_t len) {
        for (size_t k = 0; k < len; ++k) {
            // U+DC80 + (b - 0x80) = U+DC00 + b, written as WTF-8.
            const uint32_t u = 0xDC00u + bad[k];
            out.push_back(static_cast<char>(0xED));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    });
}

std::string from_native(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    push_native(out, bytes);
    return out;
}

void push_to_native(std::string& out, std::string_view wtf8) {
    const unsigned char* p = bytes_of(wtf8);
    const size_t n = wtf8.size();
    size_t i = 0;
    while (i < n) {
        // 0xED 0xB2..0xB3 0x80..0xBF is U+DC80..U+DCFF: valid UTF-8 never holds it
        // (0xED is followed by 0x80..0x9F there), so it can only be a mapped byte.
        if (p[i] == 0xED && i + 2 < n && (p[i + 1] == 0xB2 || p[i + 1] == 0xB3) &&
            (p[i + 2] & 0xC0) == 0x80) {
            // Rebuilds the code point from the last two bytes. For example, ED B3 BF gives 0xD000
            // | (0x33 << 6) | 0x3F = 0xDCFF, and 0xDCFF - 0xDC00 is the byte 0xFF.
            const uint32_t u = 0xD000u | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            out.push_back(static_cast<char>(u - 0xDC00u));
            i += 3;
            continue;
        }
        out.push_back(static_cast<char>(p[i]));
        ++i;
    }
}

std::string to_native(std::string_view wtf8) {
    std::string out;
    out.reserve(wtf8.size());
    push_to_native(out, wtf8);
    return out;
}

void push_utf8_lossy(std::string& out, std::string_view bytes) {
    copy_well_formed(out, bytes,
                     [&out](const unsigned char*, size_t) { out.append("\xEF\xBF\xBD"); });
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    push_utf8_lossy(out, bytes);
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    const size_t n = units.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = units[i];
        // Unlike push_wide, an unpaired surrogate, high or low, becomes U+FFFD instead of being
        // kept.
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
                ++i;
            } else {
                c = 0xFFFD;
            }
        }
        push_code_point(out, c);
    }
    return out;
}

}  // namespace qmk::wtf8
