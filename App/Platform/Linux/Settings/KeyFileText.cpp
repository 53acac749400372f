// A key file read and edited line by line, in the format GLib's GKeyFile reads and writes
// (groups, "key=value", "#" comments, its value escapes), so that files written by either
// read the same. Unlike GKeyFile, a line it does not understand costs only that line.
// Leaves out locale suffixes ("key[de]" is just another key) and list values.
#include "KeyFileText.h"

#include <cstddef>

#include "Text.h"

namespace qm {
namespace {

// Turns text into a list of lines and back. The constructor cuts the text at each "\n" and parse()
// gives every piece a kind, keeping its bytes and, for an entry, where the still escaped value
// stands in them. Lookups scan that list and decode on demand, while text() joins the stored bytes
// again, so an edit shows in both at once. Whoever changes the bytes of an entry must therefore
// set its value offsets with them, as set() does.
constexpr const char* byteOrderMark = "\xEF\xBB\xBF";

// A fixed set, whatever the locale; it also takes bytes above 127, which std::isspace may not be
// given as a negative char.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// Blanks need escaping only at the front, where parse() would skip them after the "=": "  a b"
// becomes "\s\sa b". Line breaks are escaped everywhere, since a raw one would split the entry.
std::string escapeKeyFileValue(const std::string& value) {
    std::string out;
    bool leading = true;
    for (char c : value) {
        switch (c) {
        case ' ':
            out += leading ? "\\s" : " ";
            break;
        case '\t':
            out += leading ? "\\t" : "\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
            leading = false;
        }
    }
    return out;
}

// One bad escape voids the whole value; no partly decoded text is returned.
std::optional<std::string> unescapeKeyFileValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        // Steps onto the letter after the backslash; a backslash that ends the value has none.
        if (++i == raw.size())
            return std::nullopt;
        switch (raw[i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            return std::nullopt;
        }
    }
    // Checked on the decoded bytes.
    if (!isValidUtf8(out) || out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

KeyFileText::KeyFileText(const std::string& text)
    : finalNewline_(!text.empty() && text.back() == '\n') {
    std::optional<std::string> group;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // The list is empty only for the first line, the one place where a byte-order mark is
        // skipped.
        Line line = parse(text.substr(start, end - start), lines_.empty(), group);
        // A header names the group of the lines below it; a malformed one ends the group, as
        // nobody can tell which group it meant.
        if (line.kind == Line::Kind::group)
            group = line.group;
        else if (line.kind == Line::Kind::badGroup)
            group.reset();
        lines_.push_back(std::move(line));
        // For "a\n" this reaches the size and ends the loop, so no empty last line is added;
        // finalNewline_ alone remembers that newline.
        start = end + 1;
    }
}

KeyFileText::Line KeyFileText::parse(std::string bytes, bool first,
                                     const std::optional<std::string>& group) {
    // The kind starts as stray, so each early return that sets none leaves the line stray.
    Line line;
    line.bytes = std::move(bytes);
    // A view of the line without its "\r", byte-order mark and leading blanks.
    std::string_view text = line.bytes;
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (first && text.substr(0, 3) == byteOrderMark)
        text.remove_prefix(3);
    while (!text.empty() && isAsciiSpace(text.front()))
        text.remove_prefix(1);
    if (text.find('\0') != std::string_view::npos)
        return line; // binary: stray
    if (text.empty()) {
        line.kind = Line::Kind::blank;
        return line;
    }
    if (text[0] == '#') {
        line.kind = Line::Kind::comment;
        return line;
    }
    if (text[0] == '[') {
        size_t close = text.find(']');
        size_t after = close == std::string_view::npos ? close : close + 1;
        while (after != std::string_view::npos && after < text.size() &&
               (text[after] == ' ' || text[after] == '\t'))
            ++after;
        // "[a]" followed by blanks is a header; "[a] x", "[a" and the empty name "[]" are not.
        if (close != std::string_view::npos && close > 1 && after == text.size()) {
            line.kind = Line::Kind::group;
            line.group = std::string(text.substr(1, close - 1));
        } else {
            line.kind = Line::Kind::badGroup;
        }
        return line;
    }
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return line;
    size_t keyEnd = equals;
    while (keyEnd > 0 && isAsciiSpace(text[keyEnd - 1]))
        --keyEnd;
    size_t valueStart = equals + 1;
    while (valueStart < text.size() && isAsciiSpace(text[valueStart]))
        ++valueStart;
    line.key = std::string(text.substr(0, keyEnd));
    // An offset into the bytes, not a view, so it stays right when the Line is moved. In "  a =
    // b\r" the trimmed text starts at 2 and its value at 4, giving 6 with length 1. Blanks after
    // the value count as part of it.
    line.valueStart = static_cast<size_t>(text.data() - line.bytes.data()) + valueStart;
    line.valueLength = text.size() - valueStart;
    // A key above every group belongs to none; it is kept, but it is no setting.
    if (group && !line.key.empty()) {
        line.kind = Line::Kind::entry;
        line.group = *group;
    }
    return line;
}

// Searches from the end, so the last duplicate wins, even across repeated sections of one group.
std::optional<size_t> KeyFileText::lastEntry(const std::string& group,
                                             const std::string& key) const {
    for (size_t i = lines_.size(); i-- > 0;) {
        const Line& line = lines_[i];
        if (line.kind == Line::Kind::entry && line.group == group && line.key == key)
            return i;
    }
    return std::nullopt;
}

std::optional<std::string> KeyFileText::value(const std::string& group,
                                              const std::string& key) const {
    auto index = lastEntry(group, key);
    if (!index)
        return std::nullopt;
    return unescapeKeyFileValue(lines_[*index].rawValue());
}

std::map<std::string, std::string> KeyFileText::values(const std::string& group) const {
    // The last line of each key is picked before decoding, so a last duplicate that does not
    // decode hides earlier ones, just as in value().
    std::map<std::string, const Line*> last;
    for (const Line& line : lines_)
        if (line.kind == Line::Kind::entry && line.group == group)
            last[line.key] = &line;
    std::map<std::string, std::string> all;
    for (const auto& [key, line] : last)
        if (auto decoded = unescapeKeyFileValue(line->rawValue()))
            all.emplace(key, *decoded);
    return all;
}

void KeyFileText::set(const std::string& group, const std::string& key, const std::string& value) {
    std::string raw = escapeKeyFileValue(value);
    if (auto index = lastEntry(group, key)) {
        Line& line = lines_[*index];
        // Must be read before the bytes are replaced. "  a = b\r" set to "c" becomes "a=c\r": the
        // line ending stays, the indentation and the blanks around "=" go.
        bool crlf = !line.bytes.empty() && line.bytes.back() == '\r';
        line.bytes = key + "=" + raw + (crlf ? "\r" : "");
        line.valueStart = key.size() + 1;
        line.valueLength = raw.size();
        return;
    }
    Line entry;
    entry.bytes = key + "=" + raw;
    entry.kind = Line::Kind::entry;
    entry.group = group;
    entry.key = key;
    entry.valueStart = key.size() + 1;
    entry.valueLength = raw.size();
    // Into the group's last section, after its last entry (or its header), so that it stays
    // inside the group whatever follows.
    std::optional<size_t> after;
    // With "[a]", "x=1", "#c", "[b]" this ends at index 1, so a new key of "a" goes in at 2, ahead
    // of the comment.
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (line.kind == Line::Kind::group && line.group == group)
            after = i;
        else if (after && line.kind == Line::Kind::entry && line.group == group)
            after = i;
    }
    if (after) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*after) + 1, std::move(entry));
        // The list has already grown by one, so this holds only when the new entry is the last
        // line.
        if (*after + 2 == lines_.size())
            finalNewline_ = true;
        return;
    }
    Line header;
    header.bytes = "[" + group + "]";
    header.kind = Line::Kind::group;
    header.group = group;
    lines_.push_back(std::move(header));
    lines_.push_back(std::move(entry));
    finalNewline_ = true;
}

// Newlines go between lines, and a last one only if finalNewline_ says so; unedited text thus
// comes back unchanged, with or without a newline at its end.
std::string KeyFileText::text() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines_[i].bytes;
    }
    if (finalNewline_)
        out += '\n';
    return out;
}

// Keys below a malformed header have no group and count too: such a header with two keys under it
// makes three.
int KeyFileText::strayLines() const {
    int count = 0;
    for (const Line& line : lines_)
        if (line.kind == Line::Kind::stray || line.kind == Line::Kind::badGroup ||
            (line.kind == Line::Kind::entry && !unescapeKeyFileValue(line.rawValue())))
            ++count;
    return count;
}

} // namespace qm
