// TXT record data in DNS wire form (RFC 6763 §6): a run of strings, each one length byte
// followed by "key=value". Leaves out key case folding and the "key present without
// value" vs "empty value" distinction: both read as an empty value.
#include "ServiceBrowser.h"

namespace qm {

std::map<std::string, Bytes> dictionaryFromTXTRecordData(const Bytes& txt) {
    std::map<std::string, Bytes> entries;
    size_t at = 0;
    while (at < txt.size()) {
        size_t length = static_cast<unsigned char>(txt[at++]);
        if (length > txt.size() - at)
            break;
        std::string item = txt.substr(at, length);
        at += length;
        size_t equals = item.find('=');
        std::string key = item.substr(0, equals);
        if (key.empty())
            continue;
        entries.emplace(std::move(key),
                        equals == std::string::npos ? Bytes() : item.substr(equals + 1));
    }
    return entries;
}

Bytes txtRecordData(const std::map<std::string, Bytes>& entries) {
    Bytes wire;
    for (const auto& [key, value] : entries) {
        // A key holding "=" would read back as another key, and a string has at most
        // 255 bytes: such entries cannot be announced and are left out.
        std::string item = key + "=" + value;
        if (key.empty() || key.find('=') != std::string::npos || item.size() > 255)
            continue;
        wire += static_cast<char>(item.size());
        wire += item;
    }
    // An empty record is one empty string, never zero bytes.
    if (wire.empty())
        wire.assign(1, '\0');
    return wire;
}

} // namespace qm
