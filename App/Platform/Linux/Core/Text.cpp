// Unicode helpers: a strict UTF-8 check and white-space trimming of our own, canonical
// composition by GLib. Leaves out every other normal form and any locale rule.
#include "Text.h"

#include <glib.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qm {
namespace {

// Steps through text one code point at a time, and builds a validity check, NFC composition and
// trimming on that decoder. Both transforms run the check first. Valid text then decodes without
// failure at every step, while ill-formed text comes back uncomposed, or trimmed of ASCII blanks
// only.
struct Decoded {
    char32_t scalar;
    size_t length;
};

std::optional<Decoded> decodeAt(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return Decoded{lead, 1};
    size_t length;
    char32_t scalar;
    char32_t lowest;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, scalar = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, lowest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Written as a subtraction because callers keep at below size(), so it cannot wrap; a sequence
    // cut off by the end of the text is refused before its missing bytes are read.
    if (text.size() - at < length)
        return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return std::nullopt;
        scalar = (scalar << 6) | (byte(at + i) & 0x3F);
    }
    // The bits alone allow forms UTF-8 forbids: C0 80 decodes to 0, below the two-byte minimum
    // 0x80, and ED A0 80 decodes to the surrogate 0xD800. Both are refused here.
    if (scalar < lowest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return std::nullopt;
    return Decoded{scalar, length};
}

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isAsciiWhitespace(char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

} // namespace

bool isValidUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        auto decoded = decodeAt(text, at);
        if (!decoded)
            return false;
        at += decoded->length;
    }
    return true;
}

std::string normalizeNFC(const std::string& text) {
    if (!isValidUtf8(text))
        return text;
    // GLib stops at NUL, so each NUL-free run is composed on its own.
    std::string result;
    // "a", NUL, "b" gives the runs "a" and "b" with the NUL put back between them. After a final
    // NUL, at equals size(), which find and substr accept, and the last run is empty.
    for (size_t at = 0;;) {
        size_t nul = text.find('\0', at);
        std::string run = text.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
        std::unique_ptr<char, decltype(&g_free)> composed(
            g_utf8_normalize(run.c_str(), -1, G_NORMALIZE_NFC), g_free);
        result += composed ? std::string(composed.get()) : run;
        if (nul == std::string::npos)
            return result;
        result += '\0';
        at = nul + 1;
    }
}

std::string trimmingWhitespaceAndNewlines(const std::string& text) {
    if (!isValidUtf8(text)) {
        size_t first = 0, end = text.size();
        while (first < end && isAsciiWhitespace(text[first]))
            ++first;
        while (end > first && isAsciiWhitespace(text[end - 1]))
            --end;
        return text.substr(first, end - first);
    }
    std::vector<std::pair<size_t, bool>> marks; // start offset, is blank
    for (size_t at = 0; at < text.size();) {
        auto decoded = decodeAt(text, at);
        marks.emplace_back(at, isWhitespaceOrNewline(decoded->scalar));
        at += decoded->length;
    }
    size_t first = 0, last = marks.size();
    while (first < last && marks[first].second)
        ++first;
    while (last > first && marks[last - 1].second)
        --last;
    // Text that is empty or all blank leaves no mark to keep, and marks[first] below would be out
    // of range.
    if (first == last)
        return "";
    size_t begin = marks[first].first;
    // The end is where the first dropped trailing blank starts, so a multi-byte last character
    // stays whole. For the bytes 20 C3 A9 20 the marks start at 0, 1 and 3, and bytes 1 up to 3
    // are kept.
    size_t end = last < marks.size() ? marks[last].first : text.size();
    return text.substr(begin, end - begin);
}

} // namespace qm
