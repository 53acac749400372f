#pragma once
// The text of a key file (GLib's key-file format) kept line by line as written. Values are
// read from a group and changed in place; every other line (comments, other groups, lines
// that are no setting at all, stray bytes) is written back byte for byte.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class KeyFileText {
public:
    explicit KeyFileText(const std::string& text = {});

    // The unescaped value of the last `key` in `group`; nothing when there is none, or when
    // that value does not decode (a bad escape, not UTF-8).
    std::optional<std::string> value(const std::string& group, const std::string& key) const;
    // Every key of `group` whose value decodes, with that value.
    std::map<std::string, std::string> values(const std::string& group) const;
    // Replaces the line that value() reads, or adds one at the end of the group (and the
    // group at the end of the text when it has none).
    void set(const std::string& group, const std::string& key, const std::string& value);

    std::string text() const;
    // Lines that are neither blank, comment, group header, nor a key inside a group with a
    // value that decodes.
    int strayLines() const;

private:
    struct Line {
        std::string bytes; // as written, without its "\n"
        // badGroup: a line that starts like a header but is none; it ends the group above.
        enum class Kind { blank, comment, group, badGroup, entry, stray } kind = Kind::stray;
        std::string group; // the group it belongs to (entries), or names (headers)
        std::string key;
        // Where the value stands in `bytes`, still escaped (entries).
        size_t valueStart = 0;
        size_t valueLength = 0;
        std::string_view rawValue() const {
            return std::string_view(bytes).substr(valueStart, valueLength);
        }
    };
    static Line parse(std::string bytes, bool first, const std::optional<std::string>& group);
    std::optional<size_t> lastEntry(const std::string& group, const std::string& key) const;

    std::vector<Line> lines_;
    bool finalNewline_ = false;
};

// GLib's escapes: "\s" for leading blanks, "\n", "\t", "\r", "\\".
std::string escapeKeyFileValue(const std::string& value);
std::optional<std::string> unescapeKeyFileValue(std::string_view raw);

} // namespace qm
