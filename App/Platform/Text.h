#pragma once
// Unicode text helpers on UTF-8 strings.
#include <string>

namespace qm {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. NUL is allowed.
bool isValidUtf8(const std::string& text);
// Canonical composition (NFC); text that is not valid UTF-8 comes back unchanged.
std::string normalizeNFC(const std::string& text);
// Without the Unicode white space and line breaks (Z* categories, U+0009 to U+000D,
// U+0085) at both ends. Text that is not valid UTF-8 is trimmed of ASCII ones only.
std::string trimmingWhitespaceAndNewlines(const std::string& text);

} // namespace qm
